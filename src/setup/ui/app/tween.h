#pragma once
// One animated scalar, evaluated from the monotonic clock whenever it is needed: nothing
// advances a tween, so animations keep their speed whatever the frame rate.

#include <chrono>

namespace app {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// The shape of a tween between its two values. The only curve is the CSS-style cubic Bézier
// from (0, 0) to (1, 1) with control points (x1, y1) and (x2, y2); y may leave 0..1 (overshoot),
// x1 and x2 are expected in 0..1 so that x grows with the curve parameter.
struct Easing {
    struct CubicBezier {
        float x1 = 0.0f;
        float y1 = 0.0f;
        float x2 = 1.0f;
        float y2 = 1.0f;

        bool operator==(const CubicBezier&) const = default;
    };

    Easing(CubicBezier curve) : cubic_bezier(curve) {}

    // The eased progress for a time fraction t in 0..1.
    float apply(float t) const;

    CubicBezier cubic_bezier;

    bool operator==(const Easing&) const = default;
};

// The screen cross-slide's curve.
inline constexpr Easing::CubicBezier k_transition_easing{0.23f, 1.0f, 0.32f, 1.0f};

struct Tween {
    Instant start{};
    Duration duration{0}; // zero: the tween stands at `to`
    float from = 0.0f;
    float to = 0.0f;
    Easing easing = Easing::CubicBezier{};

    // A tween standing at value (duration zero).
    static Tween standing(float value);

    // from before start, to from start + duration on, the eased value in between.
    float value(Instant now) const;
    // Whether now is still inside the animation: a non-zero duration that has not yet run out
    // (a clock before start counts as the beginning).
    bool running(Instant now) const;

    bool operator==(const Tween&) const = default;
};

// The float epsilon: targets closer than this count as the same.
inline constexpr float k_float_epsilon = 1.1920929e-7f;

// Restarts tween from its value at now towards target. Nothing happens when the tween already
// heads for target (within k_float_epsilon), so repeated requests do not restart it.
void retarget(Tween& tween, float target, Duration duration, Easing easing, Instant now);

} // namespace app
