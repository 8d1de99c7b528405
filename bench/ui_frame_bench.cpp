// Whole frames at scale 2 (1200 × 940): a steady frame after the intro, an intro frame, and the
// first frame, which also builds the cached background, wordmark, card and button pictures.
// Run with --benchmark_repetitions=9 --benchmark_report_aggregates_only=true for medians.

#include "setup/ui/app/interface_model.h"
#include "setup/ui/draw/frame.h"

#include <benchmark/benchmark.h>

namespace {

using namespace std::chrono_literals;

app::ModelHooks idle_hooks()
{
    app::ModelHooks hooks;
    hooks.is_running = [](const std::string&) { return true; }; // Screen::Running, no job
    hooks.launch_app = [](const std::string&, bool) {};
    hooks.run_job = [](const online::InstallJob&) -> base::JobResult { return base::fail(base::SetupError::cancelled()); };
    return hooks;
}

struct Scene {
    app::Instant start = app::Clock::now();
    app::InterfaceModel model{setup::Settings{"en", true, false, {}}, start, idle_hooks()};
    draw::FrameState state{draw::ThemeVariant::Dark};

    Scene()
    {
        model.on_launched(start);
        draw::set_scale(state, 2);
    }
};

void BM_SteadyFrame(benchmark::State& bench)
{
    Scene scene;
    (void)draw::render_frame(scene.model, scene.state, scene.start + 2s);
    auto now = scene.start + 2s;
    for (auto _ : bench) {
        now += 16ms;
        benchmark::DoNotOptimize(draw::render_frame(scene.model, scene.state, now).pixels.data());
    }
}
BENCHMARK(BM_SteadyFrame)->Unit(benchmark::kMicrosecond);

void BM_IntroFrame(benchmark::State& bench)
{
    // Early in the intro the blurs are widest: 0.15 s in.
    Scene scene;
    (void)draw::render_frame(scene.model, scene.state, scene.start + 2s);
    for (auto _ : bench)
        benchmark::DoNotOptimize(
            draw::render_frame(scene.model, scene.state, scene.start + std::chrono::milliseconds(bench.range(0)))
                .pixels.data());
}
BENCHMARK(BM_IntroFrame)->ArgName("ms")->Arg(150)->Arg(400)->Arg(800)->Unit(benchmark::kMicrosecond);

void BM_FirstFrameWithCacheRebuild(benchmark::State& bench)
{
    for (auto _ : bench) {
        bench.PauseTiming();
        auto scene = std::make_unique<Scene>();
        bench.ResumeTiming();
        benchmark::DoNotOptimize(draw::render_frame(scene->model, scene->state, scene->start).pixels.data());
        bench.PauseTiming();
        scene.reset();
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_FirstFrameWithCacheRebuild)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
