#pragma once

// How long the window tests wait, handling events, to see that something does NOT happen. A
// wrong outcome would show well within these; longer would only slow the suite.

// A result already on its way (queued for the window, or from a thread about to finish) arrives
// within this: a header that must stay as it is is checked after it.
inline constexpr int LATE_RESULT_WAIT_MS = 300;

// Several polls run within this at the tests' short poll pauses (20 to 200 ms): a report that
// must not come again, or a failure that must not come at all, is checked after it.
inline constexpr int SEVERAL_POLLS_WAIT_MS = 500;
