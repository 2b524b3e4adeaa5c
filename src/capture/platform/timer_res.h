#pragma once
// Keeps the process's timer-resolution requests honoured while its windows are in the
// background.

namespace vedur::capture::platform {

// Opts the process out of background timer-resolution throttling, at most once per process
// (the capture session and the replay video thread both ask). A refusal is logged at info
// level and not retried.
void opt_out_timer_resolution();

namespace testing {
// Lets a test run the opt-out again in the same process.
void reset_timer_resolution_once();
}  // namespace testing

}  // namespace vedur::capture::platform
