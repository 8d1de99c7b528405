#pragma once
// An interface model with the world left out (no real job, nothing opened) and the rendering
// state beside it, for tests of card content, frames and input.

#include "setup/config.h"
#include "setup/ui/app/interface_model.h"
#include "setup/ui/app/scripted_jobs.h"
#include "setup/ui/draw/frame.h"

#include <memory>

namespace testing_support {

using namespace std::chrono_literals;

struct Scene {
    // What the world answers: whether the application runs, which result a job returns.
    struct World {
        bool running = false;
        base::SetupError job_error = base::SetupError::cancelled();
        int launches = 0; // counted on the main thread, in tick
    };

    explicit Scene(draw::ThemeVariant variant = draw::ThemeVariant::Dark, bool reduce_motion = false,
                   const char* language = "en")
        : world(std::make_shared<World>()), state(variant)
    {
        setup::set_language_for_testing(language);
        app::ModelHooks hooks;
        hooks.is_running = [w = world](const std::string&) { return w->running; };
        hooks.launch_app = [w = world](const std::string&, bool) { ++w->launches; };
        hooks.run_job = [w = world](const online::InstallJob&) -> base::JobResult { return base::fail(w->job_error); };
        setup::Settings settings{language, variant == draw::ThemeVariant::Dark, reduce_motion, {}};
        settings.paths.sandbox = true;
        model = std::make_unique<app::InterfaceModel>(settings, start, hooks);
    }

    // The window comes up at `start`: Screen::Running when the application runs, else a job.
    void launch(bool application_running)
    {
        world->running = application_running;
        model->on_launched(start);
    }

    // The progress record of the job that launch() started.
    base::Progress& progress() { return *model->job->progress; }

    // Lets the job thread end with `error` and collects it (waiting a bounded time): Screen::Error.
    void fail_job(base::SetupError error)
    {
        world->job_error = std::move(error);
        world->running = false;
        model->on_launched(start);
        (void)tick_after_job_ends(*model, start);
    }

    const draw::Canvas& frame(app::Instant at, float scale)
    {
        draw::set_scale(state, scale);
        return draw::render_frame(*model, state, at);
    }

    app::Instant start = app::Clock::now();
    std::shared_ptr<World> world;
    draw::FrameState state;
    std::unique_ptr<app::InterfaceModel> model;
};

} // namespace testing_support
