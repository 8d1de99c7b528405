#pragma once
// Running copies of the application: finding those that run from the target bundle, asking
// them to quit and forcing them after a grace period, and opening the installed application.
// The desktop's side (NSWorkspace on macOS, /proc and signals on Linux) sits behind Workspace,
// implemented by the platform layer; nothing here keeps state between calls.

#include "base/result.h"
#include "base/setup_error.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace setup {

// One entry of the desktop's list of running applications.
struct RunningApp {
    pid_t pid = 0;
    std::optional<std::string> bundle_path; // the application's bundle, when it has one
    std::shared_ptr<void> handle;           // the platform's reference, held for one operation
};

class Workspace {
public:
    virtual ~Workspace() = default;
    // Every running application the desktop knows of (the current process may be among them).
    virtual std::vector<RunningApp> running_applications() = 0;
    // Ask to quit, and force; the outcome shows only in later lists.
    virtual void terminate(const RunningApp& app) = 0;
    virtual void force_terminate(const RunningApp& app) = 0;
    // Starts the bundle at target as a new instance and returns at once; failures are ignored.
    virtual void open_new_instance(const std::string& target) = 0;
};

// The desktop's workspace; defined by the platform layer.
Workspace& system_workspace();

// How close_running waits. The defaults are the product's; tests shorten them and may replace
// the clock and the sleep.
struct CloseTiming {
    std::chrono::milliseconds poll_interval{200};
    std::chrono::milliseconds terminate_grace{10'000};
    std::chrono::milliseconds force_grace{5'000};
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // Sleeps the whole interval (a signal does not cut it short).
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Applications other than this process whose bundle is target, compared component by
// component (repeated and trailing separators and "." do not matter; case and links do).
std::vector<RunningApp> running_copies(const std::string& target, Workspace& workspace = system_workspace());

bool is_running(const std::string& target, Workspace& workspace = system_workspace());

// Asks every copy to quit, polls until none is left, forces those left after the terminate
// grace and gives up with StillRunning when copies outlive the force grace too. Blocks for up to
// both graces: never call it on the interface thread.
base::Result<void, base::SetupError> close_running(const std::string& target, Workspace& workspace = system_workspace(),
                                                   const CloseTiming& timing = {});

// Opens the installed application as a new instance; nothing in sandbox mode.
void launch_app(const std::string& target, bool sandbox, Workspace& workspace = system_workspace());

} // namespace setup
