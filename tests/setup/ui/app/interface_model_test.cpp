#include "setup/ui/app/interface_model.h"
#include "setup/ui/app/scripted_jobs.h"
#include "support/reference_curve.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using app::Instant;
using app::InterfaceModel;
using app::Screen;
using base::Phase;
using base::SetupError;
using testing_support::ScriptedJobs;
using testing_support::tick_after_job_ends;

namespace {

const Instant k_created = Instant{} + 1000s;
const Instant k_launched = k_created + 50ms;

// The world around the model: whether the application runs, what was opened, the jobs.
struct World {
    bool running = false;
    std::vector<std::pair<std::string, bool>> launches;
    ScriptedJobs jobs;

    app::ModelHooks hooks()
    {
        app::ModelHooks hooks;
        hooks.is_running = [this](const std::string&) { return running; };
        hooks.launch_app = [this](const std::string& target, bool sandbox) { launches.emplace_back(target, sandbox); };
        hooks.run_job = jobs.runner();
        return hooks;
    }
};

setup::Settings settings(bool sandbox = false, bool reduce_motion = false)
{
    setup::Settings settings;
    settings.language = "en";
    settings.reduce_motion = reduce_motion;
    settings.paths = {"/sandbox/Applications/Vantoria.app", "/sandbox/Caches/Vantoria/Setup", sandbox};
    return settings;
}

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override { setup::set_language_for_testing("en"); }

    // The model after launch with the first job started, in the given phase.
    void launch_into(Phase phase)
    {
        model.on_launched(k_launched);
        ASSERT_TRUE(model.job);
        world.jobs.started(0).progress->set_phase(phase);
    }

    World world;
    InterfaceModel model{settings(), k_created, world.hooks()};
};

} // namespace

TEST_F(ModelTest, InitialState)
{
    EXPECT_EQ(model.screen, Screen::Progress);
    EXPECT_FALSE(model.previous_screen);
    EXPECT_EQ(model.transition.value(k_created), 1.0f);
    EXPECT_TRUE(model.automatic_start);
    EXPECT_FALSE(model.job);
    EXPECT_EQ(model.shown_at, k_created);
    EXPECT_EQ(model.progress_timestamp, k_created);
    EXPECT_FALSE(model.hover_target);
}

TEST_F(ModelTest, LaunchWithApplicationRunningAsksFirst)
{
    world.running = true;
    model.on_launched(k_launched);
    EXPECT_EQ(model.screen, Screen::Running);
    EXPECT_EQ(model.shown_at, k_launched);
    EXPECT_FALSE(model.automatic_start);
    EXPECT_FALSE(model.job);
    EXPECT_EQ(world.jobs.count(), 0u);

    // Close and install: the job closes the running copy.
    EXPECT_FALSE(model.perform(app::ButtonAction::CloseAndInstall, k_launched + 2s));
    EXPECT_EQ(model.screen, Screen::Progress);
    EXPECT_EQ(model.previous_screen, Screen::Running);
    ASSERT_TRUE(model.job);
    const online::InstallJob job = world.jobs.started(0);
    EXPECT_TRUE(job.close_running);
    EXPECT_EQ(job.target, "/sandbox/Applications/Vantoria.app");
    EXPECT_EQ(job.cache_directory, "/sandbox/Caches/Vantoria/Setup");
    EXPECT_EQ(job.progress, model.job->progress);
    EXPECT_EQ(job.cancel, model.job->cancel);
    EXPECT_EQ(model.progress_timestamp, k_launched + 2s);
    world.jobs.finish(0, std::string("2.1.0"));
    EXPECT_TRUE(tick_after_job_ends(model, k_launched + 3s).quit);
}

TEST_F(ModelTest, LaunchStartsTheJobOnce)
{
    model.on_launched(k_launched);
    ASSERT_TRUE(model.job);
    EXPECT_FALSE(world.jobs.started(0).close_running);
    EXPECT_EQ(model.screen, Screen::Progress);
    EXPECT_FALSE(model.previous_screen); // already on the progress screen: no transition
    model.on_launched(k_launched + 1s);
    EXPECT_EQ(model.shown_at, k_launched + 1s);
    world.jobs.finish(0, base::fail(SetupError::offline()));
    (void)tick_after_job_ends(model, k_launched + 2s);
    EXPECT_EQ(world.jobs.count(), 1u);
}

TEST_F(ModelTest, SuccessOpensTheApplicationOnceAndQuits)
{
    launch_into(Phase::Finishing);
    EXPECT_FALSE(model.tick(k_launched + 1s).quit); // still running: nothing collected
    world.jobs.finish(0, std::string("2.1.0"));
    const app::TickResult result = tick_after_job_ends(model, k_launched + 2s);
    EXPECT_TRUE(result.quit);
    EXPECT_FALSE(model.job);
    EXPECT_EQ(model.displayed_progress, 1.0f);
    ASSERT_EQ(world.launches.size(), 1u);
    EXPECT_EQ(world.launches[0], std::make_pair(std::string("/sandbox/Applications/Vantoria.app"), false));
    (void)model.tick(k_launched + 3s);
    EXPECT_EQ(world.launches.size(), 1u);
}

TEST(ModelSandbox, SuccessPassesTheSandboxFlagToTheLauncher)
{
    World world;
    InterfaceModel model{settings(/*sandbox=*/true), k_created, world.hooks()};
    model.on_launched(k_launched);
    world.jobs.finish(0, std::string("2.1.0"));
    EXPECT_TRUE(tick_after_job_ends(model, k_launched + 1s).quit);
    ASSERT_EQ(world.launches.size(), 1u);
    EXPECT_TRUE(world.launches[0].second);
}

TEST_F(ModelTest, CancelDuringDownloadWaitsForTheJob)
{
    launch_into(Phase::Downloading);
    EXPECT_FALSE(model.perform(app::ButtonAction::Cancel, k_launched + 1s));
    EXPECT_TRUE(model.job->cancel->is_set());
    EXPECT_TRUE(model.close_requested);
    EXPECT_EQ(model.screen, Screen::Progress);
    const app::TickResult waiting = model.tick(k_launched + 2s);
    EXPECT_FALSE(waiting.quit);
    EXPECT_TRUE(waiting.keep_timer);

    world.jobs.finish(0, base::fail(SetupError::cancelled()));
    EXPECT_TRUE(tick_after_job_ends(model, k_launched + 3s).quit);
    EXPECT_EQ(model.screen, Screen::Progress);
    EXPECT_TRUE(world.launches.empty());
}

TEST(ModelClose, RequestFromClosingOnLetsTheJobFinishWithoutOpening)
{
    for (Phase phase : {Phase::Closing, Phase::Finishing}) {
        World world;
        InterfaceModel model{settings(), k_created, world.hooks()};
        model.on_launched(k_launched);
        world.jobs.started(0).progress->set_phase(phase);
        EXPECT_FALSE(model.request_close());
        EXPECT_FALSE(model.job->cancel->is_set()) << static_cast<int>(phase);
        world.jobs.finish(0, std::string("2.1.0"));
        EXPECT_TRUE(tick_after_job_ends(model, k_launched + 1s).quit);
        EXPECT_TRUE(world.launches.empty()) << static_cast<int>(phase);
    }
}

TEST_F(ModelTest, CloseRequestThenFailureQuits)
{
    launch_into(Phase::Checking);
    EXPECT_FALSE(model.request_close());
    EXPECT_TRUE(model.job->cancel->is_set());
    world.jobs.finish(0, base::fail(SetupError::offline()));
    EXPECT_TRUE(tick_after_job_ends(model, k_launched + 1s).quit);
}

TEST_F(ModelTest, CloseWithoutJobQuits)
{
    world.running = true;
    model.on_launched(k_launched);
    EXPECT_TRUE(model.request_close());
    EXPECT_TRUE(model.perform(app::ButtonAction::Cancel, k_launched + 1s));
    EXPECT_TRUE(model.perform(app::ButtonAction::Close, k_launched + 1s));
}

TEST(ModelErrors, ErrorScreenTexts)
{
    setup::set_language_for_testing("en");
    const std::string install_title = "Couldn't install Vantoria";
    const struct {
        std::optional<base::JobResult> outcome; // nullopt: the thread ended without a result
        std::string title;
        std::string body;
        bool retry;
    } cases[] = {
        {base::fail(SetupError::space(5 * 1048576 + 1)), install_title, "Not enough disk space: 6 MB more is needed.", true},
        {base::fail(SetupError::still_running()), install_title,
         "Vantoria didn't close. Close it yourself and try again.", true},
        {base::fail(SetupError::io("Permission denied (os error 13)")), install_title,
         "Couldn't write the files: Permission denied (os error 13)", true},
        {base::fail(SetupError::no_key()), install_title,
         "This installer was built without the release key, so it can't check the release. Ask for a new one.", false},
        {base::fail(SetupError::offline()), "Can't reach the server", "Check your internet connection and try again.",
         true},
        {base::fail(SetupError::no_release()), install_title,
         "There's no Vantoria release for this computer on the server yet.", false},
        {base::fail(SetupError::rejected("подпись не сходится")), install_title,
         "The downloaded release didn't pass the check: подпись не сходится", true},
        {base::fail(SetupError::old_system("13.0")), install_title,
         "This version of Vantoria needs macOS 13.0 or later.", false},
        {std::nullopt, install_title, "Couldn't write the files: поток установки упал", true},
    };
    for (const auto& c : cases) {
        World world;
        InterfaceModel model{settings(), k_created, world.hooks()};
        model.on_launched(k_launched);
        world.jobs.finish(0, c.outcome);
        const app::TickResult result = tick_after_job_ends(model, k_launched + 1s);
        EXPECT_FALSE(result.quit) << c.body;
        EXPECT_TRUE(result.keep_timer) << c.body;
        EXPECT_FALSE(model.job);
        EXPECT_EQ(model.screen, Screen::Error);
        EXPECT_EQ(model.previous_screen, Screen::Progress);
        EXPECT_EQ(model.error_title, c.title);
        EXPECT_EQ(model.error_body, c.body);
        EXPECT_EQ(model.retry_allowed, c.retry) << c.body;
        EXPECT_TRUE(world.launches.empty());
        // Kept for headless mode, which reports it instead of showing a screen.
        ASSERT_TRUE(model.last_result && !model.last_result->has_value()) << c.body;
        EXPECT_EQ(model.last_result->error(), c.outcome ? c.outcome->error() : SetupError::io("поток установки упал"));
    }
}

TEST_F(ModelTest, RetryChecksForTheRunningApplicationFirst)
{
    launch_into(Phase::Closing);
    world.jobs.finish(0, base::fail(SetupError::still_running()));
    (void)tick_after_job_ends(model, k_launched + 1s);
    ASSERT_EQ(model.screen, Screen::Error);

    world.running = true;
    EXPECT_FALSE(model.perform(app::ButtonAction::Retry, k_launched + 2s));
    EXPECT_EQ(model.screen, Screen::Running);
    EXPECT_FALSE(model.job);
    EXPECT_EQ(world.jobs.count(), 1u);

    world.running = false;
    model.set_screen(Screen::Error, k_launched + 3s);
    EXPECT_FALSE(model.perform(app::ButtonAction::Retry, k_launched + 4s));
    EXPECT_EQ(model.screen, Screen::Progress);
    ASSERT_TRUE(model.job);
    EXPECT_FALSE(world.jobs.started(1).close_running);
    EXPECT_EQ(model.displayed_progress, 0.0f);
    world.jobs.finish(1, std::string("2.1.0"));
    EXPECT_TRUE(tick_after_job_ends(model, k_launched + 5s).quit);
}

TEST_F(ModelTest, ScreenChangesCrossSlideAndClearTargets)
{
    model.hover_target = 1;
    model.pressed_target = 0;
    model.hover_tween(Screen::Progress, 0).to = 1.0f;
    model.set_screen(Screen::Error, k_launched);
    EXPECT_EQ(model.previous_screen, Screen::Progress);
    EXPECT_FALSE(model.hover_target);
    EXPECT_FALSE(model.pressed_target);
    EXPECT_EQ(model.hover_tweens.size(), 1u);
    EXPECT_TRUE(
        testing_support::follows_curve(model.transition, k_launched, 340ms, 0.0f, 1.0f, {0.23, 1.0, 0.32, 1.0}));

    const app::Tween before = model.transition;
    model.set_screen(Screen::Error, k_launched + 100ms);
    EXPECT_EQ(model.transition, before);
    EXPECT_EQ(model.previous_screen, Screen::Progress);
}

TEST(ModelReduceMotion, ScreenChangesAtOnce)
{
    World world;
    InterfaceModel model{settings(false, /*reduce_motion=*/true), k_created, world.hooks()};
    world.running = true;
    model.on_launched(k_launched);
    EXPECT_EQ(model.screen, Screen::Running);
    EXPECT_EQ(model.transition.duration, app::Duration::zero());
    EXPECT_EQ(model.transition.value(k_launched), 1.0f);
    EXPECT_FALSE(model.transition.running(k_launched));
}

TEST_F(ModelTest, TimerRunsWhileSomethingMoves)
{
    world.running = true;
    model.on_launched(k_launched);
    // Intro, and the clock earlier than the window's appearance.
    EXPECT_TRUE(model.tick(k_launched + 1249ms).keep_timer);
    EXPECT_TRUE(model.tick(k_launched - 1s).keep_timer);
    // Idle Screen::Running after the intro and the transition.
    EXPECT_FALSE(model.tick(k_launched + 1250ms).keep_timer);
    // A hover animation still running.
    model.hover_tween(Screen::Running, 1) = app::Tween{k_launched + 2s, 250ms, 0.0f, 1.0f, app::k_transition_easing};
    EXPECT_TRUE(model.tick(k_launched + 2100ms).keep_timer);
    EXPECT_FALSE(model.tick(k_launched + 2250ms).keep_timer);
    // Progress screen without a job while the bar has not arrived.
    model.set_screen(Screen::Progress, k_launched + 3s);
    model.displayed_progress = 0.5f;
    EXPECT_TRUE(model.tick(k_launched + 4s).keep_timer);
    model.displayed_progress = 0.999f;
    EXPECT_FALSE(model.tick(k_launched + 4s).keep_timer);
    // A job keeps it running however long it takes.
    EXPECT_FALSE(model.perform(app::ButtonAction::CloseAndInstall, k_launched + 5s));
    model.displayed_progress = 1.0f;
    EXPECT_TRUE(model.tick(k_launched + 60s).keep_timer);
    world.jobs.finish(0, base::fail(SetupError::cancelled()));
    EXPECT_TRUE(tick_after_job_ends(model, k_launched + 61s).quit);
}

TEST_F(ModelTest, ButtonTweensReadRestUntilCreated)
{
    EXPECT_EQ(model.hover_value(Screen::Error, 1, k_launched), 0.0f);
    EXPECT_EQ(model.press_value(Screen::Error, 1, k_launched), 1.0f);
    EXPECT_TRUE(model.press_tweens.empty());
    EXPECT_EQ(model.press_tween(Screen::Error, 1), app::Tween::standing(1.0f));
    app::retarget(model.press_tween(Screen::Error, 1), 0.96f, 120ms, app::k_transition_easing, k_launched);
    EXPECT_EQ(model.press_value(Screen::Error, 1, k_launched + 1s), 0.96f);
    EXPECT_EQ(model.press_value(Screen::Running, 1, k_launched + 1s), 1.0f);
}
