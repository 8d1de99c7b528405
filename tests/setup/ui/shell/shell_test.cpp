#include "setup/ui/app/scripted_jobs.h"
#include "setup/ui/shell/shell.h"
#include "support/bounded_wait.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace std::chrono_literals;
using app::InterfaceModel;
using app::Screen;
using base::Phase;
using base::SetupError;
using shell::Shell;
using shell::TerminateReply;

namespace {

constexpr std::uint16_t k_escape = 53;

// A desktop that records what the shell asks of it. terminate() behaves like AppKit's: it asks
// the shell at once whether it may end.
struct RecordingHost : shell::Host {
    Shell* shell = nullptr;
    int needs_display = 0;
    int timers_scheduled = 0;
    int timers_invalidated = 0;
    std::vector<TerminateReply> terminate_replies;
    bool main_thread = true;
    std::vector<shell::Frame> presented;
    std::function<void()> on_present;
    std::vector<app::Description> descriptions;
    std::vector<std::string> announcements;
    int progress_notices = 0;

    void set_needs_display() override { ++needs_display; }
    void schedule_timer() override { ++timers_scheduled; }
    void invalidate_timer() override { ++timers_invalidated; }
    void terminate() override { terminate_replies.push_back(shell->should_terminate()); }
    bool on_main_thread() const override { return main_thread; }
    void present_frame(const shell::Frame& frame) override
    {
        presented.push_back(frame);
        if (on_present)
            on_present();
    }
    void description_changed(const app::Description& description) override { descriptions.push_back(description); }
    void announce(const app::Announcement& announcement) override { announcements.push_back(announcement.text()); }
    void progress_changed() override { ++progress_notices; }
};

// Stands in for rendering and input: Escape is a close request, and any handler can run a
// nested callback to show what the shell does with it.
struct FakeFrontend : shell::Frontend {
    std::vector<float> scales;
    std::function<void()> nested;
    int frames = 0;

    void run_nested()
    {
        if (auto call = std::exchange(nested, nullptr))
            call();
    }
    void set_scale(InterfaceModel&, float scale) override { scales.push_back(scale); }
    std::optional<shell::Frame> render_frame(InterfaceModel&, app::Instant) override
    {
        run_nested();
        ++frames;
        return shell::Frame{std::vector<std::uint8_t>(4 * 3 * 2, 0xff), 3, 2};
    }
    void pointer_moved(InterfaceModel&, shell::Point, app::Instant) override { run_nested(); }
    void pointer_exited(InterfaceModel&, app::Instant) override { run_nested(); }
    void pointer_down(InterfaceModel&, shell::Point, app::Instant) override { run_nested(); }
    bool pointer_up(InterfaceModel&, shell::Point, app::Instant) override
    {
        run_nested();
        return false;
    }
    bool key_down(InterfaceModel& model, std::uint16_t key_code, shell::KeyModifiers, app::Instant) override
    {
        run_nested();
        return key_code == k_escape && model.request_close();
    }
    // One element naming the screen, and a bar at done/total once the job knows its total; a
    // press on button 0 asks to close.
    app::Description describe(InterfaceModel& model) override
    {
        app::AccessibleElement screen;
        screen.label = std::to_string(static_cast<int>(model.screen));
        app::Description description{{screen}};
        if (model.job && model.job->progress->total() > 0) {
            app::AccessibleElement& bar = description.elements.emplace_back();
            bar.role = app::Role::Progress;
            bar.progress =
                static_cast<float>(model.job->progress->done()) / static_cast<float>(model.job->progress->total());
        }
        return description;
    }
    bool press_button(InterfaceModel& model, std::size_t index, app::Instant) override
    {
        run_nested();
        return index == 0 && model.request_close();
    }
};

// A shell over a scripted model, the fake frontend and the recording host.
struct ShellRig {
    ShellRig()
    {
        setup::set_language_for_testing("en");
        app::ModelHooks hooks;
        hooks.is_running = [this](const std::string&) { return app_running; };
        hooks.launch_app = [this](const std::string&, bool) { ++launches; };
        hooks.run_job = jobs.runner();
        auto model = std::make_unique<InterfaceModel>(setup::Settings{}, now, std::move(hooks));
        auto fake = std::make_unique<FakeFrontend>();
        frontend = fake.get();
        shell.emplace(std::move(model), std::move(fake), host, [this] { return now; });
        host.shell = &*shell;
    }
    ~ShellRig()
    {
        if (shell->model() && shell->model()->job) {
            jobs.finish(jobs.count() - 1, base::fail(SetupError::cancelled()));
            while (!shell->model()->job->thread.finished())
                std::this_thread::sleep_for(1ms);
            shell->timer_fired();
        }
    }

    // Launches with a job in the given phase.
    void launch_with_job(Phase phase)
    {
        shell->launched();
        jobs.started(0).progress->set_phase(phase);
    }
    const online::InstallJob job() { return jobs.started(0); }
    void wait_for_job_end()
    {
        const bool ended = testing_support::poll_until(
            [&] { return !shell->model()->job || shell->model()->job->thread.finished(); }, 20s, 1ms);
        if (!ended)
            ADD_FAILURE() << "the job did not end within 20 s";
    }

    app::Instant now = app::Instant{} + 1000s;
    bool app_running = false;
    int launches = 0;
    testing_support::ScriptedJobs jobs;
    RecordingHost host;
    FakeFrontend* frontend = nullptr;
    std::optional<Shell> shell;
};

class ShellTest : public ::testing::Test, protected ShellRig {};

} // namespace

TEST_F(ShellTest, CloseWithoutJobQuits)
{
    app_running = true;
    shell->launched();
    ASSERT_EQ(shell->model()->screen, Screen::Running);

    // The close button: the program quits through the terminate request; the window stays.
    EXPECT_FALSE(shell->window_should_close());
    EXPECT_TRUE(shell->quitting());
    EXPECT_FALSE(shell->timer_running());
    EXPECT_EQ(host.terminate_replies, std::vector{TerminateReply::Now});
}

TEST_F(ShellTest, CommandQWithoutJobQuits)
{
    app_running = true;
    shell->launched();
    EXPECT_TRUE(shell->timer_running());
    EXPECT_EQ(shell->should_terminate(), TerminateReply::Now);
    EXPECT_TRUE(shell->quitting());
    EXPECT_FALSE(shell->timer_running());
}

TEST_F(ShellTest, CloseDuringDownloadCancelsAndWaitsForTheJob)
{
    launch_with_job(Phase::Downloading);
    EXPECT_EQ(shell->should_terminate(), TerminateReply::Cancel);
    EXPECT_TRUE(job().cancel->is_set());
    EXPECT_FALSE(shell->quitting());
    EXPECT_FALSE(shell->window_should_close());
    EXPECT_TRUE(host.terminate_replies.empty());
    EXPECT_TRUE(shell->timer_running());

    jobs.finish(0, base::fail(SetupError::cancelled()));
    wait_for_job_end();
    shell->timer_fired();
    EXPECT_TRUE(shell->quitting());
    EXPECT_EQ(host.terminate_replies, std::vector{TerminateReply::Now});
    EXPECT_EQ(launches, 0);
}

TEST_F(ShellTest, CloseFromClosingOnLetsTheJobEndWithoutOpening)
{
    launch_with_job(Phase::Finishing);
    EXPECT_EQ(shell->should_terminate(), TerminateReply::Cancel);
    EXPECT_FALSE(shell->window_should_close());
    EXPECT_FALSE(job().cancel->is_set());
    EXPECT_FALSE(shell->quitting());

    jobs.finish(0, std::string("2.1.0"));
    wait_for_job_end();
    shell->timer_fired();
    EXPECT_TRUE(shell->quitting());
    EXPECT_EQ(launches, 0);
}

TEST_F(ShellTest, TerminateOnceQuittingNeedsNoModel)
{
    launch_with_job(Phase::Checking);
    frontend->nested = [&] { EXPECT_EQ(shell->should_terminate(), TerminateReply::Cancel); };
    shell->pointer_moved({10, 10}); // a terminate request while the model is taken
    EXPECT_FALSE(job().cancel->is_set());

    shell->perform(shell::WindowAction::Quit);
    EXPECT_EQ(host.terminate_replies, std::vector{TerminateReply::Now});
    EXPECT_FALSE(job().cancel->is_set());
}

TEST_F(ShellTest, QuitOffTheMainThreadSendsNoTerminate)
{
    host.main_thread = false;
    shell->perform(shell::WindowAction::Quit);
    EXPECT_TRUE(shell->quitting());
    EXPECT_TRUE(host.terminate_replies.empty());
}

TEST_F(ShellTest, RedrawStartsTheTimerAndTheTickStopsIt)
{
    app_running = true;
    shell->request_redraw();
    shell->request_redraw();
    EXPECT_EQ(host.needs_display, 2);
    EXPECT_EQ(host.timers_scheduled, 1);

    shell->launched();
    shell->timer_fired(); // during the intro
    EXPECT_TRUE(shell->timer_running());
    now += 2s;
    const int redraws = host.needs_display;
    shell->timer_fired(); // idle Screen::Running: nothing moves
    EXPECT_EQ(host.needs_display, redraws + 1);
    EXPECT_FALSE(shell->timer_running());
    EXPECT_EQ(host.timers_invalidated, 1);

    shell->pointer_moved({300, 380}); // input starts it again
    EXPECT_TRUE(shell->timer_running());
    EXPECT_EQ(host.timers_scheduled, 2);
}

TEST_F(ShellTest, TickCollectsTheJobAndQuits)
{
    launch_with_job(Phase::Finishing);
    shell->timer_fired();
    EXPECT_FALSE(shell->quitting());
    jobs.finish(0, std::string("2.1.0"));
    wait_for_job_end();
    shell->timer_fired();
    EXPECT_EQ(launches, 1);
    EXPECT_TRUE(shell->quitting());
    EXPECT_FALSE(shell->timer_running());
    EXPECT_EQ(host.terminate_replies, std::vector{TerminateReply::Now});
}

TEST_F(ShellTest, NestedCallbackLeavesTheModelAlone)
{
    app_running = true;
    shell->launched();
    // Escape inside another callback would quit if it reached the model.
    frontend->nested = [&] { shell->key_down(k_escape); };
    shell->pointer_down({300, 380});
    EXPECT_FALSE(shell->quitting());
    EXPECT_TRUE(host.terminate_replies.empty());

    shell->key_down(k_escape);
    EXPECT_TRUE(shell->quitting());
}

TEST_F(ShellTest, NestedTickDoesNotStopTheTimer)
{
    app_running = true;
    shell->launched();
    now += 2s;
    frontend->nested = [&] { shell->timer_fired(); };
    shell->draw();
    EXPECT_TRUE(shell->timer_running());
}

TEST_F(ShellTest, FrameIsPresentedAfterTheModelIsReleased)
{
    bool model_free_while_presenting = false;
    host.on_present = [&] { model_free_while_presenting = shell->model() != nullptr; };
    shell->draw();
    ASSERT_EQ(host.presented.size(), 1u);
    EXPECT_EQ(host.presented[0].width, 3);
    EXPECT_EQ(host.presented[0].pixels.size(), 24u);
    EXPECT_TRUE(model_free_while_presenting);
}

// A change of at most the float epsilon (1.1920929e-7) is ignored: the neighbouring floats on
// both sides of that threshold, above and below scales 2 and 1.
TEST_F(ShellTest, ScaleChangesWithinEpsilonChangeNothing)
{
    const auto up = [](float f) { return std::nextafter(f, 3.0f); };
    const auto down = [](float f) { return std::nextafter(f, 0.0f); };
    ASSERT_EQ(up(1.0f) - 1.0f, 1.1920929e-7f);
    shell->update_scale(2.0f);
    shell->backing_scale_changed(2.0f);
    shell->backing_scale_changed(down(2.0f)); // 2 − ε: a change of exactly ε
    shell->backing_scale_changed(up(2.0f));   // 2 + 2ε
    shell->backing_scale_changed(1.0f);
    shell->backing_scale_changed(down(1.0f)); // 1 − ε/2
    shell->backing_scale_changed(up(1.0f));   // 1 + ε
    shell->backing_scale_changed(up(up(1.0f)));
    EXPECT_EQ(frontend->scales, (std::vector{2.0f, up(2.0f), 1.0f, up(up(1.0f))}));
    EXPECT_TRUE(shell->timer_running()); // each notification requests a redraw
}

TEST_F(ShellTest, ScaleChangeDuringAnotherCallbackIsAppliedLater)
{
    frontend->nested = [&] { shell->backing_scale_changed(2.0f); };
    shell->draw();
    EXPECT_TRUE(frontend->scales.empty());
    shell->backing_scale_changed(2.0f);
    EXPECT_EQ(frontend->scales, std::vector{2.0f});
}

TEST_F(ShellTest, ScreenReadersHearOfChangesOnceWithTheModelReleased)
{
    bool model_free = false;
    launch_with_job(Phase::Checking);
    ASSERT_EQ(host.descriptions.size(), 1u);
    EXPECT_EQ(host.descriptions[0].elements[0].label, "1"); // Screen::Progress
    shell->timer_fired();
    shell->pointer_moved({10, 10});
    EXPECT_EQ(host.descriptions.size(), 1u) << "nothing changed";

    ASSERT_EQ(host.announcements.size(), 1u) << "the first screen";
    jobs.started(0).progress->set_phase(Phase::Downloading);
    shell->timer_fired();
    EXPECT_EQ(host.announcements.size(), 2u) << "the phase changed";
    jobs.finish(0, base::fail(SetupError::offline()));
    wait_for_job_end();
    shell->timer_fired();
    ASSERT_EQ(host.descriptions.size(), 2u);
    EXPECT_EQ(host.descriptions[1].elements[0].label, "2"); // Screen::Error
    ASSERT_EQ(host.announcements.size(), 3u);
    EXPECT_EQ(host.announcements[2], "Can't reach the server\nCheck your internet connection and try again.");

    // The bridge may ask for the description; not from inside another callback.
    ASSERT_TRUE(shell->describe());
    frontend->nested = [&] { model_free = shell->describe().has_value(); };
    shell->pointer_moved({10, 10});
    EXPECT_FALSE(model_free);

    // A press through the bridge acts like a click and quits when the action says so.
    shell->press_button(1);
    EXPECT_FALSE(shell->quitting());
    shell->press_button(0);
    EXPECT_TRUE(shell->quitting());
}

// What VoiceOver hears from the window coming up to the job's end, for each way a job ends: the
// first screen once, each phase once, and an ending only when it shows another screen.
TEST(ShellAnnouncements, FromTheWindowComingUpToEachEnding)
{
    const std::string checking = "Installing Vantoria…\nChecking the installer…";
    const std::string finishing = "Installing Vantoria…\nJust a few more seconds…";
    const std::string offline = "Can't reach the server\nCheck your internet connection and try again.";
    struct Case {
        const char* name;
        std::function<void(ShellRig&)> end; // from Phase::Downloading to the job's result, collected
        std::vector<std::string> after_downloading;
        bool quits;
    };
    const auto collect = [](ShellRig& rig, base::JobResult result) {
        rig.jobs.finish(0, std::move(result));
        rig.wait_for_job_end();
        rig.shell->timer_fired();
        rig.shell->pointer_moved({10, 10}); // later events change nothing
        rig.shell->timer_fired();
    };
    const Case cases[] = {
        {"ok",
         [&](ShellRig& rig) {
             rig.jobs.started(0).progress->set_phase(Phase::Finishing);
             rig.shell->timer_fired();
             collect(rig, std::string("2.1.0"));
         },
         {finishing},
         true},
        {"cancelled by Escape",
         [&](ShellRig& rig) {
             rig.shell->key_down(k_escape);
             ASSERT_TRUE(rig.jobs.started(0).cancel->is_set());
             collect(rig, base::fail(SetupError::cancelled()));
         },
         {},
         true},
        {"error", [&](ShellRig& rig) { collect(rig, base::fail(SetupError::offline())); }, {offline}, false},
        {"error after Command-Q",
         [&](ShellRig& rig) {
             EXPECT_EQ(rig.shell->should_terminate(), TerminateReply::Cancel);
             collect(rig, base::fail(SetupError::offline()));
         },
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig;
        rig.shell->backing_scale_changed(2); // the window exists but is not up yet
        EXPECT_TRUE(rig.host.announcements.empty());
        rig.shell->launched();
        rig.shell->timer_fired();
        ASSERT_EQ(rig.host.announcements, std::vector{checking});
        rig.jobs.started(0).progress->set_version("2.1.0");
        rig.jobs.started(0).progress->set_phase(Phase::Downloading);
        rig.shell->timer_fired();
        rig.shell->timer_fired();
        ASSERT_EQ(rig.host.announcements.size(), 2u);
        EXPECT_EQ(rig.host.announcements[1].rfind("Installing Vantoria…\nDownloading Vantoria 2.1.0", 0), 0u);

        c.end(rig);
        std::vector<std::string> heard(rig.host.announcements.begin() + 2, rig.host.announcements.end());
        EXPECT_EQ(heard, c.after_downloading);
        EXPECT_EQ(rig.shell->quitting(), c.quits);
    }

    // Without a job the first screen is the one asking to close the application.
    ShellRig running;
    running.app_running = true;
    running.shell->launched();
    running.shell->timer_fired();
    EXPECT_EQ(running.host.announcements,
              std::vector<std::string>{"Vantoria is open\nTo install this version, Vantoria has to close."});
}

TEST_F(ShellTest, ProgressIsToldByTheWholePercentAtMostOnceASecond)
{
    launch_with_job(Phase::Downloading);
    base::Progress& progress = *job().progress;
    progress.set_total(1000);
    shell->timer_fired(); // the bar appears at 0 %: only noted
    const std::size_t announced = host.announcements.size();
    EXPECT_EQ(host.progress_notices, 0);

    struct Step {
        std::chrono::milliseconds after; // since the step before
        std::uint64_t done;              // of 1000
        int notices;                     // told so far
    };
    const Step steps[] = {
        {100ms, 4, 0},   // 0.4 %: still 0
        {100ms, 6, 1},   // 0.6 % rounds to 1 %
        {400ms, 50, 1},  // 5 %, but 400 ms after the last told
        {599ms, 60, 1},  // 6 %, 999 ms after
        {1ms, 60, 2},    // a second after: 6 %
        {2000ms, 64, 2}, // 6.4 %: the same whole percent
        {1ms, 1000, 3},  // 100 %
    };
    for (const Step& step : steps) {
        now += step.after;
        progress.set_done(step.done);
        shell->timer_fired();
        EXPECT_EQ(host.progress_notices, step.notices) << step.done;
    }
    EXPECT_EQ(host.announcements.size(), announced);

    // A new phase is announced; the value it moves the bar to is not told besides.
    now += 5s;
    progress.set_done(500);
    progress.set_phase(Phase::Unpacking);
    shell->timer_fired();
    EXPECT_EQ(host.announcements.size(), announced + 1);
    EXPECT_EQ(host.progress_notices, 3);
}

// Command-period, whether AppKit sends it as cancelOperation: or as a key: the close request.
TEST(ShellCancel, CommandPeriodIsTheCloseRequest)
{
    constexpr std::uint16_t k_period = 47;
    const std::function<void(Shell&)> ways[] = {
        [](Shell& shell) { shell.cancel_operation(); },
        [](Shell& shell) { shell.key_down(k_period, shell::KeyModifiers::from_mac_flags(1u << 20)); },
    };
    for (const auto& cancel : ways) {
        ShellRig downloading;
        downloading.launch_with_job(Phase::Downloading);
        cancel(*downloading.shell);
        EXPECT_TRUE(downloading.job().cancel->is_set());
        EXPECT_FALSE(downloading.shell->quitting());
        EXPECT_TRUE(downloading.host.terminate_replies.empty());

        ShellRig idle;
        idle.app_running = true;
        idle.shell->launched();
        idle.shell->key_down(k_period); // a plain period is no cancel
        EXPECT_FALSE(idle.shell->quitting());
        cancel(*idle.shell);
        EXPECT_TRUE(idle.shell->quitting());
        EXPECT_EQ(idle.host.terminate_replies, std::vector{TerminateReply::Now});
    }
}

TEST(WindowBackground, ChannelsQuantisedToEightBits)
{
    const shell::WindowBackground colour = shell::window_background(0.5f, 1.2f, -0.1f);
    EXPECT_EQ(colour.red, 127.0 / 255.0);
    EXPECT_EQ(colour.green, 1.0);
    EXPECT_EQ(colour.blue, 0.0);
    EXPECT_EQ(shell::window_background(0.999f, 0.0f, 1.0f).red, 254.0 / 255.0);
}
