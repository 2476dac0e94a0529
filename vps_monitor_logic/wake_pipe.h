#pragma once

#include "unique_fd.h"

// A non-blocking pipe that wakes a thread sleeping in poll() on read_end(): wake() may be called
// from any thread at any time, drain() by the sleeper after it woke. Both ends are closed when
// the pipe goes. Moved only before other threads can see it.
class WakePipe {
  public:
    // Holds no pipe: wake() does nothing and read_end() is -1, which poll() skips.
    WakePipe() = default;
    // A new pipe; not valid() when the system refused one.
    static WakePipe create();

    bool valid() const { return read_.valid() && write_.valid(); }
    int read_end() const { return read_.get(); }
    // Makes read_end() readable. A full pipe already holds a wake-up; nothing is lost by dropping
    // this one.
    void wake() const;
    // Takes every wake-up waiting in the pipe, without waiting for more.
    void drain() const;

  private:
    UniqueFd read_;
    UniqueFd write_;
};
