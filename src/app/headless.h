#pragma once
// vantoria-setup --headless [--close-running] [--open]: the install job without a window, for
// unattended and managed installs.

#include "base/setup_error.h"
#include "setup/ui/app/interface_model.h"

#include <string>
#include <vector>

namespace setup {

// Runs the headless mode for the arguments after "--headless" and returns the exit status:
// 0 installed, 1 io, 2 space, 3 still_running, 4 cancelled, 5 no_key, 6 offline, 7 no_release,
// 8 rejected, 9 old_system, 64 usage. Progress goes to standard error as the window's body would
// read; standard output gets exactly one line, "result: ok VERSION" or "result: KIND DETAIL".
int run_headless(const std::vector<std::string>& arguments);
// The same with what the model asks of the world given (the job, the running-copy check).
int run_headless(const std::vector<std::string>& arguments, app::ModelHooks hooks);

int headless_exit_status(base::SetupError::Kind kind);

} // namespace setup
