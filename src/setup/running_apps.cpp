#include "setup/running_apps.h"

#include "update/bundle.h"

#include <thread>
#include <unistd.h>

namespace setup {

namespace {

using Clock = std::chrono::steady_clock;

// Whether a grace period that started at start is over; a clock that went backwards counts as
// not yet over.
bool grace_over(const CloseTiming& timing, Clock::time_point start, std::chrono::milliseconds grace)
{
    const auto elapsed = timing.now() - start;
    return elapsed >= Clock::duration::zero() && elapsed >= grace;
}

// Polls until no copy is left (true) or the grace period is over with copies left (false).
bool wait_until_gone(const std::string& target, Workspace& workspace, const CloseTiming& timing,
                     std::chrono::milliseconds grace)
{
    const auto start = timing.now();
    for (;;) {
        const bool over = grace_over(timing, start, grace);
        if (!is_running(target, workspace))
            return true;
        if (over)
            return false;
        if (timing.sleep)
            timing.sleep(timing.poll_interval);
        else
            std::this_thread::sleep_for(timing.poll_interval);
    }
}

} // namespace

std::vector<RunningApp> running_copies(const std::string& target, Workspace& workspace)
{
    const pid_t self = ::getpid();
    const auto wanted = bundle::components(target);
    std::vector<RunningApp> copies;
    for (auto& app : workspace.running_applications()) {
        if (app.pid == self || !app.bundle_path)
            continue;
        if (bundle::components(*app.bundle_path) == wanted)
            copies.push_back(std::move(app));
    }
    return copies;
}

bool is_running(const std::string& target, Workspace& workspace)
{
    return !running_copies(target, workspace).empty();
}

base::Result<void, base::SetupError> close_running(const std::string& target, Workspace& workspace,
                                                   const CloseTiming& timing)
{
    const auto copies = running_copies(target, workspace);
    if (copies.empty())
        return {};
    for (const auto& copy : copies)
        workspace.terminate(copy);
    if (wait_until_gone(target, workspace, timing, timing.terminate_grace))
        return {};

    // A fresh list: copies started meanwhile are forced too.
    for (const auto& copy : running_copies(target, workspace))
        workspace.force_terminate(copy);
    if (wait_until_gone(target, workspace, timing, timing.force_grace))
        return {};
    return base::fail(base::SetupError::still_running());
}

void launch_app(const std::string& target, bool sandbox, Workspace& workspace)
{
    if (sandbox)
        return;
    workspace.open_new_instance(target);
}

} // namespace setup
