#pragma once

#include <QDeadlineTimer>
#include <QThread>
#include <functional>

// How long the window tests wait, handling events, to see that something does NOT happen. A
// wrong outcome would show well within these; longer would only slow the suite.

// A result already on its way (queued for the window, or from a thread about to finish) arrives
// within this: a header that must stay as it is is checked after it.
inline constexpr int LATE_RESULT_WAIT_MS = 300;

// Several polls run within this at the tests' short poll pauses (20 to 200 ms): a report that
// must not come again, or a failure that must not come at all, is checked after it.
inline constexpr int SEVERAL_POLLS_WAIT_MS = 500;

// Waits until `done` holds, for at most timeout_ms, without handling events: what the threads
// send the window meanwhile stays queued, as if the user acted while it was on its way. False
// when the time ran out.
inline bool wait_without_events(const std::function<bool()>& done, int timeout_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}
