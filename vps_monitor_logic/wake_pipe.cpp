/*
 * Each wake-up is one byte sent through the pipe, and its value is never looked at.
 */
#include "wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

WakePipe WakePipe::create() {
    WakePipe pipe;
    int ends[2] = {-1, -1};
    // Without O_NONBLOCK, wake() could block on a full pipe and drain() on an empty one.
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
        pipe.read_.reset(ends[0]);
        pipe.write_.reset(ends[1]);
    }
    return pipe;
}

void WakePipe::wake() const {
    if (!write_.valid())
        return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(write_.get(), &byte, 1);
}

void WakePipe::drain() const {
    if (!read_.valid())
        return;
    char drained[64];
    // With 100 bytes waiting, reads return 64, 36, then -1.
    while (::read(read_.get(), drained, sizeof drained) > 0) {
    }
}
