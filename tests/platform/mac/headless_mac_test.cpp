// Headless mode on macOS under the recording runtime: the job closes a running copy through
// NSWorkspace while the main thread waits, and the workspace's list changes only while the main
// run loop turns.

#include "app/headless.h"
#include "platform/mac/mac_test_support.h"
#include "setup/running_apps.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace mac_testing;

namespace {

using HeadlessMacTest = RuntimeTest;

TEST_F(HeadlessMacTest, CloseRunningFinishesWhileTheMainThreadTurnsItsRunLoop)
{
    testing_support::TempDir temp;
    ScopedEnvironment environment;
    environment.set("VANTORIA_SETUP_SANDBOX", (temp / "sandbox").c_str());
    environment.set("HOME", temp.str().c_str());
    environment.set("VANTORIA_SETUP_LANG", "en");
    const std::string target = (temp / "sandbox/Applications/Vantoria.app").string();
    appkit::Script& script = appkit::script();
    script.executable_path = (temp / "Vantoria Setup.app/Contents/MacOS/vantoria-setup").string();
    // A copy of the application runs from the target and quits when asked; the list and the
    // callbacks run under the runtime's lock.
    auto copy_running = std::make_shared<bool>(true);
    script.running_applications = [=] {
        std::vector<appkit::RunningApplication> list;
        if (*copy_running) {
            appkit::RunningApplication copy;
            copy.pid = 501;
            copy.bundle_path = target;
            copy.on_terminate = [=] { *copy_running = false; };
            list.push_back(copy);
        }
        return list;
    };
    // The job only closes the copy, on its own thread, with the product's timing.
    app::ModelHooks hooks = app::ModelHooks::system();
    hooks.run_job = [](const online::InstallJob& job) -> base::JobResult {
        if (auto closed = setup::close_running(job.target); !closed.has_value())
            return base::fail(std::move(closed).error());
        return std::string("2.1.0");
    };

    ::testing::internal::CaptureStdout();
    const int status = setup::run_headless({"--close-running"}, std::move(hooks));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "result: ok 2.1.0\n");
    EXPECT_FALSE(*copy_running);

    // The copy was asked to quit from the job's thread; the main thread turned its run loop in
    // the default mode until the list showed it gone.
    const auto calls = objc_double::Runtime::get().calls();
    auto terminate = std::find_if(calls.begin(), calls.end(), [](const objc_double::Call& c) {
        return c.selector == "terminate" && c.class_name == "NSRunningApplication";
    });
    ASSERT_TRUE(terminate != calls.end());
    EXPECT_NE(terminate->thread, 0);
    const auto turn = std::find_if(terminate, calls.end(), [](const objc_double::Call& c) {
        return c.receiver == "NSRunLoop(main)" && c.selector == "runMode:beforeDate:";
    });
    ASSERT_TRUE(turn != calls.end()) << objc_double::Runtime::get().transcript();
    EXPECT_EQ(turn->thread, 0);
    EXPECT_EQ(turn->arguments.front(), "@\"kCFRunLoopDefaultMode\"");
}

} // namespace
