// The macOS side of the running-application control and of the user's preferences, against the
// recording runtime: NSWorkspace, NSRunningApplication, NSLocale and the executable's path.

#include "base/child_process.h"
#include "platform/mac/mac_test_support.h"
#include "platform/preferences.h"
#include "setup/running_apps.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace mac_testing;
using namespace std::chrono_literals;

// The layer starts "/usr/bin/open" through base::spawn_detached; the test binary is linked with
// --wrap for it, so the launch is recorded here instead of starting anything.
namespace {
struct Spawned {
    std::string program;
    std::vector<std::string> arguments;
};
std::vector<Spawned> g_spawned;
} // namespace

base::Result<void, int> wrapped_spawn_detached(const std::string& program, const std::vector<std::string>& arguments) asm(
    "__wrap__ZN4base14spawn_detachedERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKSt6vectorIS5_SaIS5_EE");
base::Result<void, int> wrapped_spawn_detached(const std::string& program, const std::vector<std::string>& arguments)
{
    g_spawned.push_back({program, arguments});
    return {};
}

namespace {

using PreferencesTest = RuntimeTest;
using WorkspaceTest = RuntimeTest;

TEST_F(PreferencesTest, TheFirstPreferredLanguageComesWithAllItsBytes)
{
    struct Case {
        std::vector<std::string> languages;
        std::optional<std::string> first;
    };
    for (const Case& c : {
             Case{{"ru-RU", "en-US"}, "ru-RU"},
             Case{{"\xD1\x80\xD1\x83-UA"}, "\xD1\x80\xD1\x83-UA"}, // five characters, seven bytes
             Case{{std::string("en\0ru", 5)}, std::string("en\0ru", 5)},
             Case{{}, std::nullopt},
         }) {
        appkit::install();
        appkit::script().preferred_languages = c.languages;
        EXPECT_EQ(platform::preferred_language(), c.first);
        EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
    }
    appkit::install();
    appkit::script().preferred_languages = {"uk-UA"};
    platform::preferred_language();
    EXPECT_TRUE(in_order({"+[NSLocale preferredLanguages] -> NSArray#1", "-[NSArray#1 count] -> 1",
                          "-[NSArray#1 firstObject] -> @\"uk-UA\"", "-[@\"uk-UA\" UTF8String] -> \"uk-UA\"",
                          "-[@\"uk-UA\" lengthOfBytesUsingEncoding:] 4 -> 5"}));
    // The array and its strings do not outlive the question.
    EXPECT_TRUE(objc_double::Runtime::get().live_objects("NSArray").empty());
}

TEST_F(PreferencesTest, ReduceMotionIsTheWorkspacePreference)
{
    for (bool reduce : {false, true}) {
        appkit::install();
        appkit::script().reduce_motion = reduce;
        EXPECT_EQ(platform::reduce_motion(), reduce);
        EXPECT_EQ(all_lines(), (std::vector<std::string>{
                                   "+[NSWorkspace sharedWorkspace] -> NSWorkspace#1",
                                   std::string("-[NSWorkspace#1 accessibilityDisplayShouldReduceMotion] -> ") +
                                       (reduce ? "YES" : "NO"),
                               }));
    }
}

TEST_F(PreferencesTest, TheExecutablePathIsResolved)
{
    testing_support::TempDir temp;
    std::filesystem::create_directories(temp / "real/MacOS");
    std::ofstream(temp / "real/MacOS/setup") << "";
    std::filesystem::create_directory_symlink(temp / "real", temp / "link");
    appkit::script().executable_path = (temp / "link/MacOS/./setup").string();
    EXPECT_EQ(platform::executable_path(), std::filesystem::canonical(temp / "real/MacOS/setup").string());
    // A path the system gives but that cannot be resolved is kept as given.
    appkit::script().executable_path = (temp / "gone/setup").string();
    EXPECT_EQ(platform::executable_path(), (temp / "gone/setup").string());
    // Longer than any path: the system refuses it.
    appkit::script().executable_path = "/" + std::string(5000, 'x');
    EXPECT_EQ(platform::executable_path(), std::nullopt);
}

TEST_F(WorkspaceTest, RunningApplicationsAreListedWithTheirBundlePaths)
{
    appkit::script().running_applications = [] {
        appkit::RunningApplication no_url;
        no_url.pid = 12;
        appkit::RunningApplication no_path;
        no_path.pid = 13;
        no_path.url_without_path = true;
        appkit::RunningApplication app;
        app.pid = 14;
        app.bundle_path = "/Applications/Vantoria.app";
        appkit::RunningApplication cyrillic;
        cyrillic.pid = 15;
        cyrillic.bundle_path = "/Users/\xD0\xAF/Applications/Vantoria.app";
        return std::vector<appkit::RunningApplication>{no_url, no_path, app, cyrillic};
    };
    {
        const auto apps = setup::system_workspace().running_applications();
        ASSERT_EQ(apps.size(), 4u);
        EXPECT_EQ(apps[0].pid, 12);
        EXPECT_EQ(apps[0].bundle_path, std::nullopt);
        EXPECT_EQ(apps[1].bundle_path, std::nullopt);
        EXPECT_EQ(apps[2].pid, 14);
        EXPECT_EQ(apps[2].bundle_path, "/Applications/Vantoria.app");
        EXPECT_EQ(apps[3].bundle_path, "/Users/\xD0\xAF/Applications/Vantoria.app");
        // Each entry keeps its application while the list lives, beyond the pool it came from.
        EXPECT_EQ(objc_double::Runtime::get().live_objects("NSRunningApplication").size(), 4u);
        EXPECT_EQ(objc_double::Runtime::get().pool_depth(), 0u);
    }
    EXPECT_TRUE(objc_double::Runtime::get().live_objects("NSRunningApplication").empty());
    EXPECT_TRUE(objc_double::Runtime::get().live_objects("NSArray").empty());
    EXPECT_TRUE(objc_double::Runtime::get().live_objects("NSString").empty());
    EXPECT_TRUE(in_order({"+[NSAutoreleasePool alloc] -> NSAutoreleasePool#1",
                          "-[NSAutoreleasePool#1 init] -> NSAutoreleasePool#1",
                          "-[NSWorkspace#1 runningApplications] -> NSArray#1", "-[NSArray#1 count] -> 4",
                          "-[NSArray#1 objectAtIndex:] 0 -> NSRunningApplication#1",
                          "-[NSRunningApplication#1 processIdentifier] -> 12",
                          "-[NSRunningApplication#1 bundleURL] -> nil", "-[NSURL#1 path] -> nil",
                          "-[NSURL#2 path] -> @\"/Applications/Vantoria.app\"", "-[NSAutoreleasePool#1 drain]"}));
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
}

// A workspace of copies running from the target; each copy quits when told by the test.
struct Copies {
    std::shared_ptr<std::vector<int>> running = std::make_shared<std::vector<int>>();
    std::shared_ptr<std::vector<std::string>> signals = std::make_shared<std::vector<std::string>>();
    bool quit_on_terminate = false;
    bool quit_on_force = false;

    void install(const std::string& target)
    {
        appkit::script().running_applications = [=, this] {
            std::vector<appkit::RunningApplication> list;
            appkit::RunningApplication self;
            self.pid = ::getpid();
            self.bundle_path = target;
            list.push_back(self);
            for (int pid : *running) {
                appkit::RunningApplication app;
                app.pid = pid;
                app.bundle_path = target + "/";
                auto remove = [running = running, pid] { std::erase(*running, pid); };
                app.on_terminate = [=, this] {
                    signals->push_back("terminate " + std::to_string(pid));
                    if (quit_on_terminate)
                        remove();
                };
                app.on_force_terminate = [=, this] {
                    signals->push_back("forceTerminate " + std::to_string(pid));
                    if (quit_on_force)
                        remove();
                };
                list.push_back(app);
            }
            appkit::RunningApplication elsewhere;
            elsewhere.pid = 99;
            elsewhere.bundle_path = "/private/var/folders/xx/AppTranslocation/Vantoria.app";
            list.push_back(elsewhere);
            return list;
        };
    }
};

TEST_F(WorkspaceTest, CopiesAreTerminatedThenForcedAfterTheGracePeriod)
{
    const std::string target = "/Applications/Vantoria.app";
    struct Case {
        const char* name;
        bool quit_on_terminate;
        bool quit_on_force;
        std::vector<std::string> signals;
        bool succeeds;
    };
    for (const Case& c : {
             Case{"quits when asked", true, false, {"terminate 501", "terminate 502"}, true},
             Case{"needs forcing",
                  false,
                  true,
                  {"terminate 501", "terminate 502", "forceTerminate 501", "forceTerminate 502"},
                  true},
             Case{"survives both",
                  false,
                  false,
                  {"terminate 501", "terminate 502", "forceTerminate 501", "forceTerminate 502"},
                  false},
         }) {
        SCOPED_TRACE(c.name);
        appkit::install();
        Copies copies;
        *copies.running = {501, 502};
        copies.quit_on_terminate = c.quit_on_terminate;
        copies.quit_on_force = c.quit_on_force;
        copies.install(target);
        // A clock that moves one second per poll; the main run loop turns meanwhile, as it does
        // while the window waits for the job.
        auto now = std::make_shared<std::chrono::steady_clock::time_point>();
        setup::CloseTiming timing;
        timing.now = [now] { return *now; };
        timing.sleep = [now](std::chrono::milliseconds) {
            *now += 1s;
            appkit::turn_run_loop();
        };

        EXPECT_TRUE(setup::is_running(target));
        const auto result = setup::close_running(target, setup::system_workspace(), timing);
        EXPECT_EQ(result.has_value(), c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(result.error().kind(), base::SetupError::Kind::StillRunning);
        }
        EXPECT_EQ(*copies.signals, c.signals);
        // Never this process, never a copy elsewhere.
        EXPECT_EQ(count_lines("-[NSRunningApplication#1 terminate] -> YES"), 0u);
        EXPECT_TRUE(objc_double::Runtime::get().live_objects("NSRunningApplication").empty());
        EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
    }
}

TEST_F(WorkspaceTest, LaunchOpensANewInstanceOutsideTheSandbox)
{
    g_spawned.clear();
    setup::launch_app("/Applications/Vantoria.app", true);
    EXPECT_TRUE(g_spawned.empty());
    setup::launch_app("/Applications/Vantoria.app", false);
    ASSERT_EQ(g_spawned.size(), 1u);
    EXPECT_EQ(g_spawned[0].program, "/usr/bin/open");
    EXPECT_EQ(g_spawned[0].arguments, (std::vector<std::string>{"-n", "/Applications/Vantoria.app"}));
}

} // namespace
