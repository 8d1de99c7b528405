// Drawing costs at scale 2 (a 1200 × 940 canvas): compositing a full-canvas layer against a
// plain memcpy of the same bytes, the intro's card-sized blur, and the body text of a screen.
// Run with --benchmark_repetitions=9 --benchmark_report_aggregates_only=true for medians.

#include "setup/ui/draw/layer_ops.h"
#include "setup/ui/draw/raster.h"
#include "setup/ui/draw/shapes.h"
#include "setup/ui/text/text_engine.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

constexpr std::uint32_t k_width = 1200;
constexpr std::uint32_t k_height = 940;

// Opaque background with translucent shapes on it, as a cached frame layer looks.
draw::Layer frame_like_layer(std::uint32_t width, std::uint32_t height, bool opaque)
{
    draw::Canvas canvas(width, height, 2);
    if (opaque)
        draw::fill(canvas, {0.96f, 0.97f, 0.98f, 1});
    draw::fill_rounded_rect(canvas, {1, 1, 1, 1}, 80, 126, 440, 300, 44);
    draw::fill_rounded_rect(canvas, {0, 0, 0, 0.3f}, 60, 100, 480, 360, 60);
    draw::Layer layer(width, height);
    layer.pixels = std::move(canvas.pixels);
    return layer;
}

void BM_MemcpyFullCanvas(benchmark::State& state)
{
    const draw::Layer source = frame_like_layer(k_width, k_height, true);
    draw::Canvas target(k_width, k_height, 2);
    for (auto _ : state) {
        std::memcpy(target.pixels.data(), source.pixels.data(), source.pixels.size());
        benchmark::DoNotOptimize(target.pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.pixels.size()));
}
BENCHMARK(BM_MemcpyFullCanvas)->Unit(benchmark::kMicrosecond);

void BM_DrawLayerFullCanvasIdentity(benchmark::State& state)
{
    const draw::Layer layer = frame_like_layer(k_width, k_height, state.range(0) != 0);
    draw::Canvas target(k_width, k_height, 2);
    draw::fill(target, {0.04f, 0.04f, 0.04f, 1});
    for (auto _ : state) {
        draw::draw_layer(target, layer, {}, 0, 0, 1, 1);
        benchmark::DoNotOptimize(target.pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * layer.pixels.size()));
}
BENCHMARK(BM_DrawLayerFullCanvasIdentity)->ArgName("opaque")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_BlurCardLayerRadius48(benchmark::State& state)
{
    // The card layer at scale 2 (649 × 513 points) holds the card and its shadows.
    const draw::Layer card = frame_like_layer(1298, 1026, false);
    for (auto _ : state) {
        draw::BlurredLayer blurred = draw::blur_layer(card, 48);
        benchmark::DoNotOptimize(blurred.layer.pixels.data());
    }
}
BENCHMARK(BM_BlurCardLayerRadius48)->Unit(benchmark::kMicrosecond);

void BM_ShapeAndDrawThreeBodyLines(benchmark::State& state)
{
    text::TextEngine engine;
    draw::Canvas canvas(k_width, k_height, 2);
    const char* body = state.range(0) == 0
                           ? "Vantoria 2.1.0 is being downloaded: 48.2 of 140.0 MB. The installation continues "
                             "by itself and opens the application when everything is ready."
                           : "Загружается Vantoria 2.1.0: 48,2 из 140,0 МБ. Установка продолжится сама, окно "
                             "можно не закрывать: приложение откроется само.";
    const draw::Rgba colour{0x16 / 255.0f, 0x17 / 255.0f, 0x1A / 255.0f, 0.7f};
    std::size_t lines = 0;
    for (auto _ : state) {
        const auto runs = engine.wrap_words(body, 392);
        for (std::size_t i = 0; i < runs.size(); ++i)
            engine.draw_text(canvas, runs[i], colour, {}, 104, 196.688f + 23.4945f * static_cast<float>(i));
        lines = runs.size();
        benchmark::DoNotOptimize(canvas.pixels.data());
    }
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ShapeAndDrawThreeBodyLines)->ArgName("russian")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
