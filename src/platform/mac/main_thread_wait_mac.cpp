#include "platform/main_thread_wait.h"
#include "platform/mac/messages.h"

#include <thread>

extern "C" {
// Foundation's name of the run loop's default mode (NSString * const), one of its common modes.
extern id const NSDefaultRunLoopMode;
}

namespace platform {

void wait_on_main_thread(std::chrono::milliseconds duration)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + duration;
    for (auto left = end - Clock::now(); left > Clock::duration::zero(); left = end - Clock::now()) {
        // Each turn's autoreleased objects (the date among them) go with the turn.
        void* pool = objc_autoreleasePoolPush();
        id limit = mac::msg::date_with_time_interval_since_now(std::chrono::duration<double>(left).count());
        const BOOL turned = mac::msg::run_mode_before_date(mac::msg::current_run_loop(), NSDefaultRunLoopMode, limit);
        objc_autoreleasePoolPop(pool);
        // A run loop with nothing attached returns at once: the rest of the time is a plain wait.
        if (turned == mac::k_no) {
            std::this_thread::sleep_for(end - Clock::now());
            return;
        }
    }
}

} // namespace platform
