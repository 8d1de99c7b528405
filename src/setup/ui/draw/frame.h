#pragma once
// Whole frames: the cached static picture (background, wordmark, accent rule, card), the intro
// during the first 1.25 s after the window comes up, the cross-slide between screens, and the
// progress bar's smoothing. Needs no window: render_frame leaves the picture in the frame canvas.

#include "setup/ui/app/interface_model.h"
#include "setup/ui/draw/card.h"
#include "setup/ui/draw/frame_state.h"

namespace draw {

// The window's content, in points.
inline constexpr float k_window_width = 600;
inline constexpr float k_window_height = 470;

// A critically damped step from 0 to 1: 1 − (1 + ωt)·e^(−ωt) with ω = 2π / response; 0 for t ≤ 0.
float spring(float t, float response);

// Resizes the frame canvas for a new backing scale (pixels per point). A change within the
// float epsilon does nothing once the canvas exists; the caches follow on the next frame.
void set_scale(FrameState& state, float scale);

// Renders the frame for `now` into state.frame and returns it. Advances the model's displayed
// progress towards the job's progress (0.12 s time constant) and rebuilds the caches when the
// scale changed.
const Canvas& render_frame(app::InterfaceModel& model, FrameState& state, app::Instant now);

// Rebuilds every cached picture for the current scale (the first frame does this by itself).
void rebuild_caches(FrameState& state);

// The wordmark: the product's name, the same in every language.
inline constexpr const char* k_wordmark_text = "Vantoria";
// The wordmark's line box in window points: centred, its top 44 points down.
Rect wordmark_rect(text::TextEngine& engine);

// The progress bar's target for a phase and byte counts: the phase's start plus its span times
// the done fraction.
float progress_target(base::Phase phase, std::uint64_t done, std::uint64_t total);

} // namespace draw
