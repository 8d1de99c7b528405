#include "platform/main_thread_wait.h"

#include <thread>

namespace platform {

// Nothing on Linux waits for the main thread's turn: the process list is read directly.
void wait_on_main_thread(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

} // namespace platform
