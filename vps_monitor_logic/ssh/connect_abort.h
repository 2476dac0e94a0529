#pragma once

#include "wake_pipe.h"

#include <atomic>
#include <mutex>

// Lets another thread end a connection attempt at once: abort() wakes the attempt's wait and
// shuts its socket down, so that the server sees the connection end before abort() returns and
// the attempt fails at its next step. After a successful attempt it still reaches the new
// connection's socket, until the owner has taken the connection and calls set_socket(-1).
class ConnectAbort {
  public:
    ConnectAbort();
    ~ConnectAbort();
    ConnectAbort(const ConnectAbort&) = delete;
    ConnectAbort& operator=(const ConnectAbort&) = delete;

    // Any thread, any time, without waiting.
    void abort();
    [[nodiscard]] bool aborted() const { return aborted_.load(std::memory_order_acquire); }

    // The attempt's socket, or -1. The attempt forgets its socket here before closing it, so
    // that abort() never reaches a descriptor that has been reused.
    void set_socket(int fd);
    // Sleeps until fd is ready for events, abort() is called, or timeout_ms pass.
    void wait(int fd, short events, int timeout_ms) const;

  private:
    // Guards socket_, so that abort() never shuts down a descriptor the attempt has let go.
    // Taken after VPSMonitor's handles lock; a leaf: nothing else is locked under it.
    std::mutex mutex_;
    int socket_ = -1;
    // Wakes wait(); written by abort() from any thread. Without it a wait still ends within
    // its slice; only the wake-up is slower.
    WakePipe wake_pipe_;
    std::atomic<bool> aborted_{false};
};
