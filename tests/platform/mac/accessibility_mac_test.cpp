// The window as VoiceOver sees it through the AppKit host: the view's accessibility children
// after each screen change, a press through the accessibility API, the keyboard focus, and the
// notifications posted when the screen or the job's phase changes.

#include "platform/app_shell.h"
#include "platform/mac/mac_test_support.h"
#include "setup/ui/app/scripted_jobs.h"
#include "setup/ui/draw/frontend.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace mac_testing;
using objc_double::deliver;
using objc_double::describe;
using objc_double::NSRect;

namespace {

using BOOL_ = signed char;
constexpr unsigned short k_tab = 48;

// The real rendering and input, remembering the last description it gave the shell.
struct DescribingFrontend final : shell::Frontend {
    draw::SetupFrontend real{draw::ThemeVariant::Dark};
    app::Description* last = nullptr;

    void set_scale(app::InterfaceModel& m, float scale) override { real.set_scale(m, scale); }
    std::optional<shell::Frame> render_frame(app::InterfaceModel& m, app::Instant now) override
    {
        return real.render_frame(m, now);
    }
    void pointer_moved(app::InterfaceModel& m, shell::Point p, app::Instant now) override
    {
        real.pointer_moved(m, p, now);
    }
    void pointer_exited(app::InterfaceModel& m, app::Instant now) override { real.pointer_exited(m, now); }
    void pointer_down(app::InterfaceModel& m, shell::Point p, app::Instant now) override
    {
        real.pointer_down(m, p, now);
    }
    bool pointer_up(app::InterfaceModel& m, shell::Point p, app::Instant now) override
    {
        return real.pointer_up(m, p, now);
    }
    bool key_down(app::InterfaceModel& m, std::uint16_t key, shell::KeyModifiers mods, app::Instant now) override
    {
        return real.key_down(m, key, mods, now);
    }
    app::Description describe(app::InterfaceModel& m) override
    {
        *last = real.describe(m);
        return *last;
    }
    bool press_button(app::InterfaceModel& m, std::size_t index, app::Instant now) override
    {
        return real.press_button(m, index, now);
    }
};

// What the system reads of an element, on one line.
std::string read(id element)
{
    appkit::Pool pool;
    return describe(deliver<id>(element, "accessibilityRole")) + " label=" +
                             describe(deliver<id>(element, "accessibilityLabel")) + " value=" +
                             describe(deliver<id>(element, "accessibilityValue")) + " enabled=" +
                             describe(deliver<BOOL_>(element, "isAccessibilityEnabled")) + " " +
                             describe(deliver<NSRect>(element, "accessibilityFrame"));
}

// What it should read for an entry of the description: the frame from the flipped 470-point view
// to the screen, where the window's content starts at (100, 200) from the bottom left.
std::string expected(const app::AccessibleElement& e)
{
    const bool text = e.role == app::Role::Text; // its words are its value; the heading's, its label
    const char* role = e.role == app::Role::Heading  ? "@\"AXHeading\""
                       : e.role == app::Role::Text   ? "@\"AXStaticText\""
                       : e.role == app::Role::Button ? "@\"AXButton\""
                                                     : "@\"AXProgressIndicator\"";
    const std::string quoted = "@\"" + e.label + "\"";
    std::string value = "nil";
    if (text)
        value = quoted;
    else if (e.role == app::Role::Progress && e.progress)
        value = "@(" + describe(static_cast<double>(*e.progress)) + ")";
    const NSRect on_screen{{100.0 + e.frame.x, 200.0 + 470.0 - double(e.frame.y) - double(e.frame.h)},
                           {e.frame.w, e.frame.h}};
    return std::string(role) + " label=" + (text ? "nil" : quoted) + " value=" + value +
           " enabled=" + (e.enabled ? "YES" : "NO") + " " + describe(on_screen);
}

std::vector<std::string> read_all(const std::vector<id>& children)
{
    std::vector<std::string> lines;
    for (id child : children)
        lines.push_back(read(child));
    return lines;
}

std::vector<std::string> expected_all(const app::Description& description)
{
    std::vector<std::string> lines;
    for (const auto& e : description.elements)
        lines.push_back(expected(e));
    return lines;
}

std::vector<std::string> labels(const app::Description& description)
{
    std::vector<std::string> out;
    for (const auto& e : description.elements)
        out.push_back(e.label);
    return out;
}

std::size_t posted(const std::string& name)
{
    std::size_t n = 0;
    for (const auto& notification : appkit::notifications())
        n += notification.name == name;
    return n;
}

class MacAccessibilityTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        setup::set_language_for_testing("en");
        appkit::script().backing_scale = 1.0;
    }

    int run(std::function<void()> run_loop)
    {
        auto frontend = std::make_unique<DescribingFrontend>();
        frontend->last = &description;
        const draw::Rgba background = frontend->real.state().theme.window_background;
        appkit::script().run_loop = std::move(run_loop);
        return platform::run_app_shell(scripted_model(temp.path(), jobs.runner()), std::move(frontend),
                                       shell::window_background(background.r, background.g, background.b));
    }

    // The children the test took from the view are the test's to release.
    static void release(std::initializer_list<std::vector<id>> lists)
    {
        for (const auto& children : lists)
            for (id child : children)
                objc_double::send<void>(child, "release");
    }

    // Until the error screen has settled: no job, nothing animating.
    void fail_job(std::size_t index)
    {
        jobs.finish(index, base::fail(base::SetupError::offline()));
        EXPECT_TRUE(appkit::run_until([] { return appkit::timers().empty(); }, 20));
    }

    testing_support::TempDir temp;
    testing_support::ScriptedJobs jobs;
    app::Description description;
};

TEST_F(MacAccessibilityTest, TheChildrenFollowEachScreen)
{
    ASSERT_EQ(run([&] {
        appkit::Pool pool; // as AppKit has around what it asks
        appkit::finish_launching();
        const online::InstallJob job = jobs.started(0);

        const auto checking = appkit::accessibility_children();
        EXPECT_EQ(read_all(checking), expected_all(description));
        ASSERT_EQ(checking.size(), 5u);
        EXPECT_EQ(read(checking[3]).rfind("@\"AXProgressIndicator\" label=@\"", 0), 0u);
        EXPECT_NE(read(checking[3]).find(" value=nil "), std::string::npos); // indeterminate while checking
        EXPECT_EQ(description.elements[4].label, "Cancel");

        // Within the screen the elements stay the same objects; their values move on.
        job.progress->start_phase(base::Phase::Downloading);
        job.progress->set_total(1000);
        job.progress->set_done(250);
        appkit::fire_timers();
        const auto downloading = appkit::accessibility_children();
        EXPECT_EQ(downloading, checking);
        EXPECT_EQ(read_all(downloading), expected_all(description));
        EXPECT_EQ(read(downloading[3]).find(" value=nil "), std::string::npos);

        fail_job(0);
        const auto error = appkit::accessibility_children();
        EXPECT_EQ(read_all(error), expected_all(description));
        EXPECT_EQ(labels(description), (std::vector<std::string>{"Vantoria", "Can't reach the server",
                                                                 "Check your internet connection and try again.",
                                                                 "Close", "Try again"}));
        // The elements of the last screen are gone, and the system was told.
        EXPECT_EQ(posted("AXUIElementDestroyed"), checking.size());
        for (id child : checking)
            EXPECT_EQ(deliver<id>(child, "accessibilityRole"), nullptr);
        // The view is ignored: its elements hang from the window.
        EXPECT_EQ(deliver<id>(error[0], "accessibilityParent"), appkit::window());

        release({checking, downloading, error});
    }),
              0);
    // The elements the host made are all released once the system let go of them.
    EXPECT_EQ(objc_double::Runtime::get().live_objects("VantoriaSetupElement").size(), 5u); // the error screen's
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());

    Class element = objc_getClass("VantoriaSetupElement");
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->superclass->name, "NSAccessibilityElement");
}

TEST_F(MacAccessibilityTest, APressThroughTheAccessibilityApiActsLikeAClick)
{
    ASSERT_EQ(run([&] {
        appkit::Pool pool; // as AppKit has around what it asks
        appkit::finish_launching();
        jobs.started(0);
        fail_job(0);
        const auto error = appkit::accessibility_children();
        ASSERT_EQ(error.size(), 5u);

        // Before Tab nothing of the view holds the focus: the window answers.
        EXPECT_EQ(deliver<id>(appkit::view(), "accessibilityFocusedUIElement"), appkit::window());
        // Tab moves the keyboard focus to "Close": the system hears of it and finds it there.
        appkit::key(k_tab);
        EXPECT_EQ(deliver<id>(appkit::view(), "accessibilityFocusedUIElement"), error[3]);
        EXPECT_EQ(deliver<BOOL_>(error[3], "isAccessibilityFocused"), 1);
        EXPECT_EQ(deliver<BOOL_>(error[4], "isAccessibilityFocused"), 0);
        ASSERT_EQ(posted("AXFocusedUIElementChanged"), 1u);
        EXPECT_EQ(appkit::notifications().back().element, error[3]);

        // VoiceOver following the pointer finds the button under it on the screen.
        const NSRect close = deliver<NSRect>(error[3], "accessibilityFrame");
        const objc_double::NSPoint centre{close.origin.x + close.size.width / 2, close.origin.y + close.size.height / 2};
        EXPECT_EQ(deliver<id>(appkit::view(), "accessibilityHitTest:", centre), error[3]);
        EXPECT_EQ(deliver<id>(appkit::view(), "accessibilityHitTest:", objc_double::NSPoint{0, 0}), appkit::window());

        // A text cannot be pressed; "Try again" starts a new job, as a click does.
        EXPECT_EQ(deliver<BOOL_>(error[1], "accessibilityPerformPress"), 0);
        EXPECT_EQ(deliver<BOOL_>(error[4], "accessibilityPerformPress"), 1);
        const online::InstallJob second = jobs.started(1);

        // While the job closes the application, Cancel is disabled and cannot be pressed.
        second.progress->start_phase(base::Phase::Closing);
        appkit::fire_timers();
        const auto closing = appkit::accessibility_children();
        ASSERT_EQ(closing.size(), 5u);
        EXPECT_EQ(read_all(closing), expected_all(description));
        EXPECT_EQ(deliver<BOOL_>(closing[4], "isAccessibilityEnabled"), 0);
        EXPECT_EQ(deliver<BOOL_>(closing[4], "accessibilityPerformPress"), 0);
        EXPECT_FALSE(second.cancel->is_set());

        fail_job(1);
        const auto again = appkit::accessibility_children();
        ASSERT_EQ(again.size(), 5u);
        EXPECT_EQ(deliver<BOOL_>(again[3], "accessibilityPerformPress"), 1); // "Close"
        EXPECT_TRUE(appkit::terminated());

        release({error, closing, again});
    }),
              0);
    EXPECT_EQ(jobs.count(), 2u);
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
}

TEST_F(MacAccessibilityTest, ALayoutChangeAndAnAnnouncementOncePerScreenOrPhase)
{
    ASSERT_EQ(run([&] {
        appkit::finish_launching();
        const online::InstallJob job = jobs.started(0);
        for (int i = 0; i < 3; ++i)
            appkit::fire_timers();
        // The window coming up: the system says its title, the layer what it shows.
        EXPECT_EQ(posted("AXLayoutChanged"), 1u);
        ASSERT_EQ(posted("AXAnnouncementRequested"), 1u);

        job.progress->start_phase(base::Phase::Downloading);
        job.progress->set_total(1000);
        for (int done = 100; done <= 500; done += 100) {
            job.progress->set_done(done);
            appkit::fire_timers();
            appkit::mouse("mouseMoved:", 10, 10);
        }
        EXPECT_EQ(posted("AXLayoutChanged"), 2u);
        ASSERT_EQ(posted("AXAnnouncementRequested"), 2u);
        const std::string downloading_title = description.elements.at(1).label;

        fail_job(0);
        appkit::mouse("mouseMoved:", 20, 20);
        EXPECT_EQ(posted("AXLayoutChanged"), 3u);
        ASSERT_EQ(posted("AXAnnouncementRequested"), 3u);

        std::vector<appkit::Notification> announcements;
        for (const auto& n : appkit::notifications()) {
            if (n.name == "AXLayoutChanged") {
                EXPECT_EQ(n.element, appkit::window()); // the view's unignored ancestor
            }
            if (n.name == "AXAnnouncementRequested")
                announcements.push_back(n);
        }
        for (const auto& a : announcements) {
            EXPECT_EQ(a.element, appkit::window());
            EXPECT_EQ(a.user_info.at("AXPriorityKey"), "@(90)");
        }
        EXPECT_EQ(announcements[0].user_info.at("AXAnnouncementKey"),
                  "@\"Installing Vantoria…\nChecking the installer…\"");
        EXPECT_EQ(announcements[1].user_info.at("AXAnnouncementKey").rfind("@\"" + downloading_title + "\n", 0), 0u);
        EXPECT_EQ(announcements[2].user_info.at("AXAnnouncementKey"),
                  "@\"Can't reach the server\nCheck your internet connection and try again.\"");
    }),
              0);
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
}

// What the roles say, the progress bar's range, name and percent, and its value changes.
TEST_F(MacAccessibilityTest, TheHeadingTheProgressBarAndItsValueChanges)
{
    ASSERT_EQ(run([&] {
        appkit::Pool pool;
        appkit::finish_launching();
        const online::InstallJob job = jobs.started(0);
        job.progress->start_phase(base::Phase::Downloading);
        job.progress->set_total(1000);
        job.progress->set_done(250);
        appkit::fire_timers();
        const auto children = appkit::accessibility_children();
        ASSERT_EQ(children.size(), 5u);
        const auto said = [](id element, const char* getter) { return describe(deliver<id>(element, getter)); };

        // The wordmark is plain text; the card's title is the heading, named by its text, and says
        // what it is itself (the system may know no words for "AXHeading").
        EXPECT_EQ(said(children[0], "accessibilityRole"), "@\"AXStaticText\"");
        EXPECT_EQ(said(children[0], "accessibilityValue"), "@\"Vantoria\"");
        EXPECT_EQ(said(children[0], "accessibilityRoleDescription"), "@\"text\"");
        EXPECT_EQ(said(children[1], "accessibilityRole"), "@\"AXHeading\"");
        EXPECT_EQ(said(children[1], "accessibilityLabel"), "@\"Installing Vantoria…\"");
        EXPECT_EQ(said(children[1], "accessibilityValue"), "nil");
        EXPECT_EQ(said(children[1], "accessibilityRoleDescription"), "@\"heading\"");

        // The bar: 0 to 1, a name that is neither the title nor the body, its value in percent.
        id bar = children[3];
        EXPECT_EQ(said(bar, "accessibilityMinValue"), "@(0)");
        EXPECT_EQ(said(bar, "accessibilityMaxValue"), "@(1)");
        EXPECT_EQ(said(bar, "accessibilityLabel"), "@\"Installation progress\"");
        EXPECT_EQ(said(bar, "accessibilityValueDescription"), "@\"24%\""); // 0.03 + 0.82 × 0.25
        EXPECT_EQ(said(children[2], "accessibilityMinValue"), "nil");
        EXPECT_EQ(said(children[4], "accessibilityRoleDescription"), "@\"button\"");

        // The bar appeared with the phase, which was announced: no value change besides.
        EXPECT_EQ(posted("AXValueChanged"), 0u);
        job.progress->set_done(260); // 24.3 %: the same whole percent
        appkit::fire_timers();
        EXPECT_EQ(posted("AXValueChanged"), 0u);
        // 44 %: told once a second has passed since the phase's announcement told the value.
        job.progress->set_done(500);
        ASSERT_TRUE(appkit::run_until([] { return posted("AXValueChanged") > 0; }, 20));
        EXPECT_EQ(posted("AXValueChanged"), 1u);
        EXPECT_EQ(appkit::notifications().back().element, bar);
        EXPECT_EQ(said(bar, "accessibilityValueDescription"), "@\"44%\"");

        release({children});
    }),
              0);
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
}

// The window's default and cancel buttons are the ones Return and Escape stand for, screen by
// screen.
TEST_F(MacAccessibilityTest, TheWindowsDefaultAndCancelButtonsFollowTheDescription)
{
    ASSERT_EQ(run([&] {
        appkit::Pool pool;
        appkit::finish_launching();
        const online::InstallJob job = jobs.started(0);
        const auto buttons = [] {
            return std::pair{deliver<id>(appkit::window(), "accessibilityDefaultButton"),
                             deliver<id>(appkit::window(), "accessibilityCancelButton")};
        };
        const auto progress = appkit::accessibility_children();
        ASSERT_EQ(progress.size(), 5u);
        EXPECT_EQ(buttons(), std::pair(static_cast<id>(nullptr), progress[4])); // Cancel; no default

        // While the job closes the application, Cancel is disabled and stands for nothing.
        job.progress->start_phase(base::Phase::Closing);
        appkit::fire_timers();
        EXPECT_EQ(buttons(), std::pair(static_cast<id>(nullptr), static_cast<id>(nullptr)));

        fail_job(0);
        const auto error = appkit::accessibility_children();
        ASSERT_EQ(error.size(), 5u);
        EXPECT_EQ(buttons(), std::pair(error[4], error[3])); // "Try again", "Close"

        release({progress, error});
    }),
              0);
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
}

// Escape and Command-period reach the view as cancelOperation: when no key handler takes them: the
// close request, as the close button's.
TEST_F(MacAccessibilityTest, CancelOperationAsksToClose)
{
    ASSERT_EQ(run([&] {
        appkit::finish_launching();
        const online::InstallJob job = jobs.started(0);
        job.progress->start_phase(base::Phase::Downloading);
        appkit::cancel_operation();
        EXPECT_TRUE(job.cancel->is_set());
        EXPECT_FALSE(appkit::terminated());
        jobs.finish(0, base::fail(base::SetupError::cancelled()));
        EXPECT_TRUE(appkit::run_until([] { return appkit::terminated(); }, 20));
    }),
              0);
    EXPECT_TRUE(objc_double::Runtime::get().faults().empty());
}

} // namespace
