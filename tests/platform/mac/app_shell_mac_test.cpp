// The AppKit host running against the recording runtime: what it registers, builds, sends and
// answers, from the start-up sequence to the terminate request.

#include "app/cli.h"
#include "platform/app_shell.h"
#include "platform/mac/mac_test_support.h"
#include "setup/config.h"
#include "setup/release_settings.h"
#include "setup/ui/app/scripted_jobs.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

using namespace mac_testing;
using objc_double::Call;
using objc_double::deliver;
using objc_double::NSRect;

namespace {

using BOOL_ = signed char;
constexpr unsigned short k_return = 36;
constexpr unsigned short k_keypad_enter = 76;
constexpr unsigned short k_escape = 53;
constexpr unsigned long k_shift_flag = 1ul << 17; // NSEventModifierFlagShift

std::string number(float value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

// Stands in for rendering and input, logging what reaches it: the shell's calls as the Linux
// host makes them too. Escape asks to close, as the real input handling does.
struct LoggingFrontend final : shell::Frontend {
    std::vector<std::string>* log = nullptr;
    int width = 6;
    int height = 4;
    std::size_t missing_bytes = 0; // a frame whose buffer is this much too short
    std::function<void()> while_rendering;

    void add(const std::string& line) { log->push_back(line); }
    void set_scale(app::InterfaceModel&, float scale) override { add("set_scale " + number(scale)); }
    std::optional<shell::Frame> render_frame(app::InterfaceModel&, app::Instant) override
    {
        add("render_frame");
        if (while_rendering)
            std::exchange(while_rendering, nullptr)();
        shell::Frame frame;
        frame.width = width;
        frame.height = height;
        frame.pixels.resize(std::size_t(4 * width * height) - missing_bytes);
        for (std::size_t i = 0; i < frame.pixels.size(); ++i)
            frame.pixels[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return frame;
    }
    void pointer_moved(app::InterfaceModel&, shell::Point p, app::Instant) override
    {
        add("pointer_moved " + number(p.x) + " " + number(p.y));
    }
    void pointer_exited(app::InterfaceModel&, app::Instant) override { add("pointer_exited"); }
    void pointer_down(app::InterfaceModel&, shell::Point p, app::Instant) override
    {
        add("pointer_down " + number(p.x) + " " + number(p.y));
    }
    bool pointer_up(app::InterfaceModel&, shell::Point p, app::Instant) override
    {
        add("pointer_up " + number(p.x) + " " + number(p.y));
        return false;
    }
    bool key_down(app::InterfaceModel& model, std::uint16_t key_code, shell::KeyModifiers modifiers,
                  app::Instant) override
    {
        add("key_down " + std::to_string(key_code) + (modifiers.shift ? " shift" : ""));
        return key_code == k_escape && model.request_close();
    }
};

class MacShellTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        setup::set_language_for_testing("en");
        frontend_log.clear();
    }

    // Runs the host with a scripted model; run_loop plays AppKit inside -[NSApplication run].
    int run(std::function<void()> run_loop, std::function<void(LoggingFrontend&)> prepare = nullptr)
    {
        auto model = scripted_model(temp.path(), jobs.runner());
        auto frontend = std::make_unique<LoggingFrontend>();
        frontend->log = &frontend_log;
        frontend_ptr = frontend.get();
        if (prepare)
            prepare(*frontend);
        appkit::script().run_loop = std::move(run_loop);
        return platform::run_app_shell(std::move(model), std::move(frontend), {0.2, 0.4, 1.0});
    }

    testing_support::TempDir temp;
    testing_support::ScriptedJobs jobs;
    std::vector<std::string> frontend_log;
    LoggingFrontend* frontend_ptr = nullptr;
};

struct MethodRow {
    const char* selector;
    const char* types;
};

void expect_methods(const char* class_name, const char* superclass, const std::vector<std::string>& protocols,
                    const std::vector<MethodRow>& methods)
{
    SCOPED_TRACE(class_name);
    Class cls = objc_getClass(class_name);
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->superclass->name, superclass);
    std::vector<std::string> adopted;
    for (Protocol* p : cls->protocols)
        adopted.push_back(p->name);
    EXPECT_EQ(adopted, protocols);
    std::vector<std::string> actual, expected;
    for (const auto& m : cls->methods)
        actual.push_back(m.selector->name + " " + m.types);
    for (const auto& m : methods)
        expected.push_back(std::string(m.selector) + " " + m.types);
    EXPECT_EQ(actual, expected);
}

TEST_F(MacShellTest, RegistersTheDelegateAndViewClassesWithTheirMethodsInOrder)
{
    ASSERT_EQ(run([] {}), 0);
    const char* with_object = "v@:@";
    expect_methods("VantoriaSetupDelegate", "NSObject", {"NSObject", "NSApplicationDelegate", "NSWindowDelegate"},
                   {{"applicationDidFinishLaunching:", with_object},
                    {"applicationShouldTerminate:", "Q@:@"},
                    {"windowShouldClose:", "c@:@"}});
    expect_methods("VantoriaSetupView", "NSView", {"NSObject"},
                   {{"isFlipped", "c@:"},
                    {"isOpaque", "c@:"},
                    {"acceptsFirstResponder", "c@:"},
                    {"acceptsFirstMouse:", "c@:@"},
                    {"drawRect:", "v@:{CGRect={CGPoint=dd}{CGSize=dd}}"},
                    {"mouseMoved:", with_object},
                    {"mouseDragged:", with_object},
                    {"mouseExited:", with_object},
                    {"mouseDown:", with_object},
                    {"mouseUp:", with_object},
                    {"keyDown:", with_object},
                    {"cancelOperation:", with_object},
                    {"viewDidChangeBackingProperties", "v@:"},
                    {"tick:", with_object},
                    {"accessibilityChildren", "@@:"},
                    {"accessibilityFocusedUIElement", "@@:"},
                    {"accessibilityHitTest:", "@@:{CGPoint=dd}"}});

    // The answers AppKit asks the view for.
    id view = appkit::view();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(deliver<BOOL_>(view, "isFlipped"), 1);
    EXPECT_EQ(deliver<BOOL_>(view, "isOpaque"), 1);
    EXPECT_EQ(deliver<BOOL_>(view, "acceptsFirstResponder"), 1);
    EXPECT_EQ(deliver<BOOL_>(view, "acceptsFirstMouse:", static_cast<id>(nullptr)), 1);
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
}

TEST_F(MacShellTest, BuildsApplicationMenuWindowAndViewInTheStartUpOrder)
{
    ASSERT_EQ(run([] {}), 0);

    EXPECT_TRUE(in_order({
        "+[NSThread isMainThread] -> YES",
        "+[NSApplication sharedApplication] -> NSApplication#1",
        "-[NSApplication#1 setActivationPolicy:] 0 -> YES",
        "+[VantoriaSetupDelegate alloc] -> VantoriaSetupDelegate#1",
        "-[VantoriaSetupDelegate#1 init] -> VantoriaSetupDelegate#1",
        "-[NSApplication#1 setDelegate:] VantoriaSetupDelegate#1",
        "-[NSApplication#1 setMainMenu:] NSMenu#1",
        "-[NSWindow#1 initWithContentRect:styleMask:backing:defer:] {{0, 0}, {600, 470}} 32775 2 NO -> NSWindow#1",
        "+[VantoriaSetupView alloc] -> VantoriaSetupView#1",
        "-[VantoriaSetupView#1 initWithFrame:] {{0, 0}, {600, 470}} -> VantoriaSetupView#1",
        "-[NSTrackingArea#1 initWithRect:options:owner:userInfo:] {{0, 0}, {0, 0}} 643 VantoriaSetupView#1 nil "
        "-> NSTrackingArea#1",
        "-[VantoriaSetupView#1 addTrackingArea:] NSTrackingArea#1",
        "-[NSWindow#1 setContentView:] VantoriaSetupView#1",
        "-[NSWindow#1 backingScaleFactor] -> 2",
        "-[NSApplication#1 run]",
    }));
    EXPECT_EQ(frontend_log, std::vector<std::string>{"set_scale 2"});

    // The window: created, then its properties in their fixed order.
    EXPECT_EQ(lines_of("NSWindow#1"),
              (std::vector<std::string>{
                  "-[NSWindow#1 initWithContentRect:styleMask:backing:defer:] {{0, 0}, {600, 470}} 32775 2 NO -> NSWindow#1",
                  "-[NSWindow#1 setReleasedWhenClosed:] NO",
                  "-[NSWindow#1 setTitle:] @\"Vantoria Setup\"",
                  "-[NSWindow#1 setTitlebarAppearsTransparent:] YES",
                  "-[NSWindow#1 setTitleVisibility:] 1",
                  "-[NSWindow#1 setBackgroundColor:] NSColor#1",
                  "-[NSWindow#1 setAppearance:] NSAppearance#1",
                  "-[NSWindow#1 standardWindowButton:] 2 -> NSButton#1",
                  "-[NSWindow#1 setDelegate:] VantoriaSetupDelegate#1",
                  "-[NSWindow#1 setContentView:] VantoriaSetupView#1",
                  "-[NSWindow#1 backingScaleFactor] -> 2",
              }));
    EXPECT_EQ(lines_of("NSButton#1"), std::vector<std::string>{"-[NSButton#1 setEnabled:] NO"});
    EXPECT_TRUE(in_order({"+[NSColor colorWithSRGBRed:green:blue:alpha:] 0.20000000000000001 0.40000000000000002 1 1 -> "
                          "NSColor#1",
                          "+[NSAppearance appearanceNamed:] @\"NSAppearanceNameDarkAqua\" -> NSAppearance#1"}));

    // The menu bar's one item holds the application menu with Command-Q.
    EXPECT_TRUE(in_order({
        "+[NSMenu new] -> NSMenu#1",
        "+[NSMenuItem new] -> NSMenuItem#1",
        "+[NSMenu new] -> NSMenu#2",
        "-[NSMenuItem#2 initWithTitle:action:keyEquivalent:] @\"Quit Setup\" terminate: @\"q\" -> NSMenuItem#2",
        "-[NSMenu#2 addItem:] NSMenuItem#2",
        "-[NSMenuItem#1 setSubmenu:] NSMenu#2",
        "-[NSMenu#1 addItem:] NSMenuItem#1",
        "-[NSApplication#1 setMainMenu:] NSMenu#1",
    }));
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
}

TEST_F(MacShellTest, OffTheMainThreadNothingIsShownAndTheResultIsOne)
{
    appkit::script().main_thread = false;
    EXPECT_EQ(run([] { ADD_FAILURE() << "the event loop ran"; }), 1);
    EXPECT_EQ(all_lines(), std::vector<std::string>{"+[NSThread isMainThread] -> NO"});
    EXPECT_TRUE(frontend_log.empty());
}

TEST_F(MacShellTest, LaunchShowsTheWindowAndStartsTheTimerThatStopsWhenTheModelSaysSo)
{
    ASSERT_EQ(run([&] {
        appkit::finish_launching();
        jobs.started(0);
        appkit::fire_timers();
        appkit::fire_timers();
        objc_double::Runtime::get().note("the job ends");
        jobs.finish(0, base::fail(base::SetupError::offline()));
        EXPECT_TRUE(appkit::run_until([] { return appkit::timers().empty(); }, 20));
        // The next redraw request starts a new timer.
        appkit::mouse("mouseMoved:", 1, 1);
    }),
              0);

    EXPECT_TRUE(in_order({
        "=> -[VantoriaSetupDelegate#1 applicationDidFinishLaunching:] NSNotification#1",
        "-[NSWindow#1 center]",
        "-[NSWindow#1 makeKeyAndOrderFront:] nil",
        "-[NSWindow#1 makeFirstResponder:] VantoriaSetupView#1 -> YES",
        "-[NSApplication#1 activateIgnoringOtherApps:] YES",
        "-[VantoriaSetupView#1 setNeedsDisplay:] YES",
        "+[NSTimer scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:] 0.016666666666666666 "
        "VantoriaSetupView#1 tick: nil YES -> NSTimer#1",
        "=> -[VantoriaSetupView#1 tick:] NSTimer#1",
        "-- the job ends",
        "-[NSTimer#1 invalidate]",
        "=> -[VantoriaSetupView#1 mouseMoved:] NSEvent#1",
        "+[NSTimer scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:] 0.016666666666666666 "
        "VantoriaSetupView#1 tick: nil YES -> NSTimer#2",
    }));
    // One timer at a time; the one stopped by its own tick.
    EXPECT_EQ(count_lines("-[NSTimer#1 invalidate]"), 1u);
    const auto all = all_lines();
    const auto stop = std::find(all.begin(), all.end(), "-[NSTimer#1 invalidate]");
    ASSERT_NE(stop, all.end());
    const auto last_tick = std::find(std::make_reverse_iterator(stop), all.rend(), "=> -[VantoriaSetupView#1 tick:] NSTimer#1");
    EXPECT_NE(last_tick, all.rend());
    for (auto it = last_tick.base(); it != stop; ++it)
        EXPECT_EQ(it->rfind("=> ", 0), std::string::npos) << "between the last tick and the invalidation: " << *it;
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
}

TEST_F(MacShellTest, PresentsTheFrameAsAnSrgbBitmapOverTheBounds)
{
    ASSERT_EQ(run([&] {
        appkit::finish_launching();
        EXPECT_TRUE(appkit::display());
    }),
              0);

    EXPECT_TRUE(in_order({
        "=> -[VantoriaSetupView#1 drawRect:] {{0, 0}, {600, 470}}",
        "+[NSBitmapImageRep alloc] -> NSBitmapImageRep#1",
        "-[NSBitmapImageRep#1 initWithBitmapDataPlanes:pixelsWide:pixelsHigh:bitsPerSample:samplesPerPixel:hasAlpha:"
        "isPlanar:colorSpaceName:bytesPerRow:bitsPerPixel:] NULL 6 4 8 4 YES NO @\"NSDeviceRGBColorSpace\" 24 32 "
        "-> NSBitmapImageRep#1",
        "-[NSBitmapImageRep#1 bitmapData] -> (bytes)",
        "+[NSColorSpace sRGBColorSpace] -> NSColorSpace(sRGB)",
        "-[NSBitmapImageRep#1 bitmapImageRepByRetaggingWithColorSpace:] NSColorSpace(sRGB) -> NSBitmapImageRep#2",
        "-[VantoriaSetupView#1 bounds] -> {{0, 0}, {600, 470}}",
        "-[NSBitmapImageRep#2 drawInRect:fromRect:operation:fraction:respectFlipped:hints:] {{0, 0}, {600, 470}} "
        "{{0, 0}, {0, 0}} 1 1 YES nil -> YES",
    }));
    const auto drawings = appkit::drawings();
    ASSERT_EQ(drawings.size(), 1u);
    EXPECT_EQ(drawings[0].colour_space, "NSColorSpace(sRGB)");
    EXPECT_EQ(drawings[0].width, 6);
    EXPECT_EQ(drawings[0].height, 4);
    std::vector<unsigned char> expected(4 * 6 * 4);
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<unsigned char>(i * 7 + 1);
    EXPECT_EQ(drawings[0].pixels, expected);
    // Both representations are gone once the event's pool is drained.
    EXPECT_TRUE(objc_double::Runtime::get().live_objects("NSBitmapImageRep").empty());
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
}

// One case a process: the shell's storage lives as long as the process, by design.
struct SkipCase {
    const char* name;
    std::size_t missing_bytes;
    bool init_fails;
    bool data_missing;
    bool retagging_fails;
    std::size_t drawn;
};

void PrintTo(const SkipCase& c, std::ostream* out)
{
    *out << c.name;
}

class MacShellSkipTest : public MacShellTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(MacShellSkipTest, AFrameThatCannotBePresentedIsSkipped)
{
    const SkipCase& c = GetParam();
    appkit::script().bitmap_init_fails = c.init_fails;
    appkit::script().bitmap_data_missing = c.data_missing;
    appkit::script().retagging_fails = c.retagging_fails;
    ASSERT_EQ(run(
                  [] {
                      appkit::finish_launching();
                      appkit::display();
                  },
                  [&](LoggingFrontend& f) { f.missing_bytes = c.missing_bytes; }),
              0);
    EXPECT_EQ(appkit::drawings().size(), c.drawn);
    if (c.drawn) {
        EXPECT_EQ(appkit::drawings()[0].colour_space, ""); // drawn untagged
    }
    if (c.missing_bytes) {
        EXPECT_EQ(count_lines("+[NSBitmapImageRep alloc] -> NSBitmapImageRep#1"), 0u);
    }
    EXPECT_TRUE(objc_double::Runtime::get().live_objects("NSBitmapImageRep").empty());
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MacShellSkipTest,
                         ::testing::Values(SkipCase{"ShortBuffer", 1, false, false, false, 0},
                                           SkipCase{"NoRepresentation", 0, true, false, false, 0},
                                           SkipCase{"NoBitmapData", 0, false, true, false, 0},
                                           SkipCase{"RetaggingRefused", 0, false, false, true, 1}),
                         [](const ::testing::TestParamInfo<SkipCase>& info) { return info.param.name; });

TEST_F(MacShellTest, EventsReachTheShellInViewPointsAndRequestARedraw)
{
    ASSERT_EQ(run([] {
        appkit::finish_launching();
        // Window coordinates count y from the bottom; the view is flipped.
        appkit::mouse("mouseMoved:", 100, 370);
        appkit::mouse("mouseDragged:", 120.5, 460);
        appkit::mouse("mouseDown:", 300, 70);
        appkit::mouse("mouseUp:", 301, 71);
        appkit::mouse("mouseExited:", 0, 0);
        appkit::key(k_return);
        appkit::key(k_keypad_enter, k_shift_flag);
        appkit::change_backing_scale(1.0);
        appkit::change_backing_scale(1.0); // the notification repeats; the scale does not change
        appkit::change_backing_scale(2.0);
    }),
              0);

    EXPECT_EQ(frontend_log, (std::vector<std::string>{
                                "set_scale 2",
                                "pointer_moved 100 100",
                                "pointer_moved 120.5 10",
                                "pointer_down 300 400",
                                "pointer_up 301 399",
                                "pointer_exited",
                                "key_down 36",
                                "key_down 76 shift",
                                "set_scale 1",
                                "set_scale 2",
                            }));
    // Each delivered event is followed by a redraw request before the next one.
    const auto all = all_lines();
    const std::vector<std::string> event_selectors{"mouseMoved:", "mouseDragged:", "mouseDown:", "mouseUp:",
                                                   "mouseExited:", "keyDown:", "viewDidChangeBackingProperties"};
    auto is_event = [&](const std::string& line) {
        for (const auto& selector : event_selectors)
            if (line.rfind("=> -[VantoriaSetupView#1 " + selector + "]", 0) == 0)
                return true;
        return false;
    };
    std::size_t events = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!is_event(all[i]))
            continue;
        ++events;
        bool redraw = false;
        for (std::size_t j = i + 1; j < all.size() && !is_event(all[j]); ++j)
            redraw = redraw || all[j] == "-[VantoriaSetupView#1 setNeedsDisplay:] YES";
        EXPECT_TRUE(redraw) << all[i];
    }
    EXPECT_EQ(events, 10u);
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
}

TEST_F(MacShellTest, TheCloseButtonWithoutAJobQuitsButNeverClosesTheWindow)
{
    BOOL_ answer = -1;
    ASSERT_EQ(run([&] { answer = appkit::click_close_button(); }), 0);
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(appkit::terminated());
    EXPECT_TRUE(in_order({
        "=> -[VantoriaSetupDelegate#1 windowShouldClose:] NSWindow#1 -> NO",
        "-[NSApplication#1 terminate:] nil",
        "=> -[VantoriaSetupDelegate#1 applicationShouldTerminate:] NSApplication#1 -> 1",
        "-- the process exits with status 0",
    }));
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
}

TEST_F(MacShellTest, CommandQDuringAJobCancelsItAndQuitsWhenItEnds)
{
    ASSERT_EQ(run([&] {
        appkit::finish_launching();
        const online::InstallJob job = jobs.started(0);
        appkit::choose_quit();
        EXPECT_FALSE(appkit::terminated());
        EXPECT_TRUE(job.cancel->is_set());
        // The close button now changes nothing either.
        EXPECT_EQ(appkit::click_close_button(), 0);
        EXPECT_FALSE(appkit::terminated());
        jobs.finish(0, base::fail(base::SetupError::cancelled()));
        EXPECT_TRUE(appkit::run_until([] { return appkit::terminated(); }, 10));
    }),
              0);

    EXPECT_TRUE(in_order({
        "-[NSApplication#1 terminate:] NSMenuItem#2",
        "=> -[VantoriaSetupDelegate#1 applicationShouldTerminate:] NSApplication#1 -> 0",
        "=> -[VantoriaSetupView#1 tick:] NSTimer#1",
        "-[NSTimer#1 invalidate]",
        "-[NSApplication#1 terminate:] nil",
        "=> -[VantoriaSetupDelegate#1 applicationShouldTerminate:] NSApplication#1 -> 1",
    }));
    EXPECT_TRUE(appkit::timers().empty());
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
}

TEST_F(MacShellTest, ACallbackNestedInAnotherDoesNothingWithTheModel)
{
    unsigned long nested_reply = 99;
    ASSERT_EQ(run(
                  [] {
                      appkit::finish_launching();
                      appkit::display();
                  },
                  [&](LoggingFrontend& f) {
                      f.while_rendering = [&] {
                          appkit::mouse("mouseDown:", 10, 10);
                          appkit::key(k_escape);
                          nested_reply = deliver<unsigned long>(appkit::delegate(), "applicationShouldTerminate:",
                                                                appkit::application());
                      };
                  }),
              0);
    EXPECT_EQ(frontend_log, (std::vector<std::string>{"set_scale 2", "render_frame"}));
    EXPECT_EQ(nested_reply, 0u); // not now: the model could not be asked
    EXPECT_FALSE(appkit::terminated());
    EXPECT_EQ(appkit::drawings().size(), 1u);
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
}

// The program's own start-up, the real model, renderer and job, from the preferences to Escape
// on the error screen (the release key is set empty, whatever the build has, so the job ends at
// once with "no key" and talks to no server).
TEST_F(MacShellTest, TheProgramRunsFromStartUpToQuit)
{
    const setup::ReleaseSettings built = setup::release_settings();
    setup::set_release_settings_for_testing({"", "https://127.0.0.1:9"});
    const std::unique_ptr<const setup::ReleaseSettings, void (*)(const setup::ReleaseSettings*)> restore(
        &built, [](const setup::ReleaseSettings* settings) { setup::set_release_settings_for_testing(*settings); });
    const auto sandbox = temp / "sandbox";
    ScopedEnvironment environment;
    environment.set("VANTORIA_SETUP_SANDBOX", sandbox.c_str());
    environment.set("HOME", temp.str().c_str());
    environment.set("VANTORIA_SETUP_LANG", "en");
    environment.set("VANTORIA_SETUP_THEME", nullptr);
    appkit::Script& script = appkit::script();
    script.preferred_languages = {"en-GB", "ru-RU"};
    script.executable_path = (temp / "Vantoria Setup.app/Contents/MacOS/vantoria-setup").string();
    script.backing_scale = 1.0;
    bool settled = false;
    script.run_loop = [&] {
        appkit::finish_launching();
        settled = appkit::run_until([] { return appkit::timers().empty() && !appkit::needs_display(); }, 30);
        objc_double::Runtime::get().note("Escape on the error screen");
        appkit::key(k_escape);
    };

    EXPECT_EQ(setup::run_command_line({}), 0);
    EXPECT_TRUE(settled);
    EXPECT_TRUE(appkit::terminated());

    EXPECT_TRUE(in_order({
        "+[NSLocale preferredLanguages] -> NSArray#1",
        "-[NSArray#1 count] -> 2",
        "-[NSArray#1 firstObject] -> @\"en-GB\"",
        "-[@\"en-GB\" UTF8String] -> \"en-GB\"",
        "-[@\"en-GB\" lengthOfBytesUsingEncoding:] 4 -> 5",
        "+[NSWorkspace sharedWorkspace] -> NSWorkspace#1",
        "-[NSWorkspace#1 accessibilityDisplayShouldReduceMotion] -> NO",
        "+[NSThread isMainThread] -> YES",
        "+[NSApplication sharedApplication] -> NSApplication#1",
        "-[NSWindow#1 setTitle:] @\"Vantoria Setup\"",
        "-[NSWindow#1 backingScaleFactor] -> 1",
        "-[NSApplication#1 run]",
        "=> -[VantoriaSetupDelegate#1 applicationDidFinishLaunching:] NSNotification#1",
        "-[NSWorkspace#1 runningApplications] -> NSArray#2",
        "=> -[VantoriaSetupView#1 drawRect:] {{0, 0}, {600, 470}}",
        "-[NSBitmapImageRep#2 drawInRect:fromRect:operation:fraction:respectFlipped:hints:] {{0, 0}, {600, 470}} "
        "{{0, 0}, {0, 0}} 1 1 YES nil -> YES",
        "-[NSTimer#1 invalidate]",
        "-- Escape on the error screen",
        "=> -[VantoriaSetupView#1 keyDown:] NSEvent#1",
        "-[NSApplication#1 terminate:] nil",
        "=> -[VantoriaSetupDelegate#1 applicationShouldTerminate:] NSApplication#1 -> 1",
        "-- the process exits with status 0",
    }));
    // The executable's path is asked once the preferences are in, before the window.
    EXPECT_TRUE(in_order({"-[NSWorkspace#1 accessibilityDisplayShouldReduceMotion] -> NO",
                          "_NSGetExecutablePath(4096) -> 0 \"" + script.executable_path + "\"",
                          "+[NSThread isMainThread] -> YES"}));
    // Every frame drawn is a full 600 × 470 bitmap at scale 1, opaque at its corner.
    const auto drawings = appkit::drawings();
    ASSERT_FALSE(drawings.empty());
    for (const auto& d : drawings) {
        EXPECT_EQ(d.width, 600);
        EXPECT_EQ(d.height, 470);
        ASSERT_EQ(d.pixels.size(), 600u * 470u * 4u);
        EXPECT_EQ(d.pixels[3], 255);
    }
    EXPECT_TRUE(objc_double::Runtime::get().live_objects("NSBitmapImageRep").empty());
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
    // Nothing was written outside the test's folder: the sandbox holds the target's parent.
    EXPECT_TRUE(std::filesystem::exists(sandbox));
}

} // namespace
