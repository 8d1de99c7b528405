#pragma once
// How the main thread waits while another thread does the work (the headless mode's job).

#include <chrono>

namespace platform {

// Waits about `duration` on the main thread. On macOS the main run loop turns meanwhile in its
// default mode: the system delivers some changes only there (the running applications' list and
// their terminated state change only while the main run loop turns), so a main thread that only
// slept would leave a job polling them waiting forever. Main thread only.
void wait_on_main_thread(std::chrono::milliseconds duration);

} // namespace platform
