#pragma once
// The desktop application around the interface model. Each desktop implements run_app_shell:
// AppKit on macOS (mac/app_shell_mac.cpp), SDL2 elsewhere (linux/app_shell_linux.cpp).

#include "setup/ui/app/interface_model.h"
#include "setup/ui/shell/host.h"

#include <functional>
#include <memory>

namespace platform {

// Builds the application, menu, window and view, stores them with the model for the main
// thread, and runs the desktop's event loop. The process normally ends inside the loop through
// the application's terminate request; if the loop ever returns the result is 0. Off the main
// thread nothing is shown and the result is 1.
int run_app_shell(std::unique_ptr<app::InterfaceModel> model, std::unique_ptr<shell::Frontend> frontend,
                  shell::WindowBackground background);

// Start-up measurements only (tests/support/e2e_main.cpp): called once, right after the first
// frame has been handed to the screen. Linux desktop only.
void set_first_frame_hook_for_testing(std::function<void()> hook);

} // namespace platform
