/*
 * Checks which title, body, progress bar and buttons the interface model leads to on its progress,
 * error and running screens. The fixture builds a real model whose hooks are replaced: a flag says
 * whether the app is running, and scripted jobs wait until the test ends them. A test brings the
 * model into a state through on_launched, a job's progress record or a job's result, and then
 * compares the content computed from it. Time is a fixed instant passed in by hand.
 */
#include "setup/ui/app/screen_content.h"
#include "setup/ui/app/scripted_jobs.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using app::ButtonAction;
using app::Screen;
using app::ScreenButton;
using base::Phase;
using base::SetupError;

namespace {

const app::Instant k_now = app::Instant{} + 1000s;

class ContentTest : public ::testing::Test {
protected:
    void SetUp() override { setup::set_language_for_testing("en"); }
    // A job still waiting is ended and its result taken in while all members are alive. Members
    // are destroyed in reverse order, so the release in the destructor of jobs would come only
    // after model is gone.
    ~ContentTest() override
    {
        if (model.job) {
            jobs.finish(jobs.count() - 1, base::fail(SetupError::cancelled()));
            (void)testing_support::tick_after_job_ends(model, k_now);
        }
    }

    app::ModelHooks hooks()
    {
        app::ModelHooks hooks;
        // The flag is read at each call, so a test may set it after the model is built, but before
        // on_launched if the launch is to see it.
        hooks.is_running = [this](const std::string&) { return running; };
        hooks.launch_app = [](const std::string&, bool) {};
        hooks.run_job = jobs.runner();
        return hooks;
    }

    // The progress record of a job started now.
    base::Progress& start_job()
    {
        model.on_launched(k_now);
        // started(0) blocks until the job's thread has registered itself. The reference leads to
        // the record the model reads too, so values written to it show up in the next
        // screen_content.
        return *jobs.started(0).progress;
    }

    // The error screen after a job that ended with error.
    void fail_with(SetupError error)
    {
        // Waits until the job is registered, hands it the error, then waits for its thread to end
        // and ticks once, which is when the model takes the result and changes screen.
        start_job();
        jobs.finish(0, base::fail(std::move(error)));
        (void)testing_support::tick_after_job_ends(model, k_now);
        ASSERT_EQ(model.screen, Screen::Error);
    }

    bool running = false;
    testing_support::ScriptedJobs jobs;
    // Must stay below running and jobs: hooks() is called while this member is initialised and
    // already takes a runner from jobs.
    app::InterfaceModel model{setup::Settings{}, k_now, hooks()};
};

} // namespace

TEST_F(ContentTest, ProgressBeforeTheFirstJob)
{
    const app::ScreenContent content = app::screen_content(model);
    EXPECT_EQ(content.title, "Installing Vantoria\u2026");
    EXPECT_EQ(content.body, "Just a few more seconds\u2026");
    EXPECT_TRUE(content.progress_bar);
    // The fields after the label are primary and enabled. Cancel is shown even without a job, but
    // there is nothing to cancel yet, so it is disabled.
    EXPECT_EQ(content.buttons, (std::vector<ScreenButton>{{"Cancel", false, false, ButtonAction::Cancel}}));
}

TEST_F(ContentTest, ProgressBodyAndCancelFollowThePhase)
{
    base::Progress& progress = start_job();
    // Cancel is enabled up to Unpacking and disabled from Closing on. The value 9 stands for a
    // phase the text has no case for: it gets the neutral body and a disabled Cancel.
    const struct {
        Phase phase;
        const char* version;
        const char* body;
        bool can_cancel;
    } cases[] = {
        {Phase::Checking, "", "Checking the installer\u2026", true},
        {Phase::Downloading, "2.1.0", "Downloading Vantoria 2.1.0 \u2014 12 MB of 140 MB", true},
        {Phase::Downloading, "", "Downloading Vantoria  \u2014 12 MB of 140 MB", true},
        {Phase::Unpacking, "2.1.0", "Unpacking\u2026", true},
        {Phase::Closing, "2.1.0", "Closing Vantoria\u2026", false},
        {Phase::Finishing, "2.1.0", "Just a few more seconds\u2026", false},
        {static_cast<Phase>(9), "2.1.0", "Just a few more seconds\u2026", false},
    };
    for (const auto& c : cases) {
        progress.set_phase(c.phase);
        progress.set_version(c.version);
        // Five bytes short of 12 MB, so the expected "12 MB" also shows that the amount is rounded
        // up.
        progress.set_done(12 * 1048576 - 5);
        progress.set_total(140 * 1048576);
        const app::ScreenContent content = app::screen_content(model);
        EXPECT_EQ(content.body, c.body);
        ASSERT_EQ(content.buttons.size(), 1u);
        EXPECT_EQ(content.buttons[0].enabled, c.can_cancel) << c.body;
        EXPECT_FALSE(content.buttons[0].primary);
    }
}

TEST_F(ContentTest, ErrorButtonsDependOnRetry)
{
    fail_with(SetupError::offline());
    app::ScreenContent content = app::screen_content(model);
    EXPECT_EQ(content.title, "Can't reach the server");
    EXPECT_EQ(content.body, "Check your internet connection and try again.");
    EXPECT_FALSE(content.progress_bar);
    EXPECT_EQ(content.buttons, (std::vector<ScreenButton>{{"Close", false, true, ButtonAction::Close},
                                                          {"Try again", true, true, ButtonAction::Retry}}));

    // The same error without a retry: the second button goes away and Close becomes the primary
    // one.
    model.retry_allowed = false;
    content = app::screen_content(model);
    EXPECT_EQ(content.buttons, (std::vector<ScreenButton>{{"Close", true, true, ButtonAction::Close}}));
}

TEST_F(ContentTest, NoReleaseOffersOnlyClose)
{
    // retry_allowed is not touched here, so the error alone has to lead to the single Close
    // button.
    fail_with(SetupError::no_release());
    EXPECT_EQ(app::screen_content(model).buttons,
              (std::vector<ScreenButton>{{"Close", true, true, ButtonAction::Close}}));
}

TEST_F(ContentTest, RunningInRussian)
{
    setup::set_language_for_testing("ru");
    running = true;
    model.on_launched(k_now);
    const app::ScreenContent content = app::screen_content(model);
    EXPECT_EQ(content.title, "Vantoria открыт");
    EXPECT_EQ(content.body, "Чтобы поставить эту версию, его нужно закрыть.");
    EXPECT_EQ(content.buttons, (std::vector<ScreenButton>{{"Отмена", false, true, ButtonAction::Cancel},
                                                          {"Закрыть и установить", true, true,
                                                           ButtonAction::CloseAndInstall}}));
}

TEST_F(ContentTest, GivenScreenRatherThanCurrent)
{
    running = true;
    model.on_launched(k_now);
    ASSERT_EQ(model.screen, Screen::Running);
    // The screen passed in decides, not model.screen, so one model can give the content of two
    // screens without changing state.
    EXPECT_EQ(app::screen_content(model, Screen::Progress).title, "Installing Vantoria\u2026");
    EXPECT_EQ(app::screen_content(model, Screen::Running).title, "Vantoria is open");
}
