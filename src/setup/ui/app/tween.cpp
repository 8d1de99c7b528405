#include "setup/ui/app/tween.h"

#include <algorithm>
#include <cmath>

namespace app {

namespace {

// Seconds as a 32-bit float, whole seconds plus nanoseconds, the way every tween measures time.
float seconds(Duration span)
{
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    const auto nanos = span - whole;
    return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

// One coordinate of the curve in polynomial form, p(s) = ((a·s + b)·s + c)·s, for end points
// 0 and 1 and control points p1 and p2: c = 3·p1, b = 3·(p2 − p1) − c, a = 1 − c − b.
struct Polynomial {
    float a = 0.0f;
    float b = 0.0f;
    float c = 0.0f;

    Polynomial(float p1, float p2)
    {
        c = 3.0f * p1;
        b = 3.0f * (p2 - p1) - c;
        a = 1.0f - c - b;
    }
    float at(float s) const { return ((a * s + b) * s + c) * s; }
    float slope(float s) const { return (3.0f * a * s + 2.0f * b) * s + c; }
};

} // namespace

// Solves x(b) = t for the curve parameter b and returns y(b). Newton's method converges in a
// few steps where the curve is steep enough; where it stalls (a flat x or a poor start) a
// bisection over the whole parameter range takes over, which always converges because x grows
// monotonically from 0 to 1.
float Easing::apply(float t) const
{
    if (t == 0.0f || t == 1.0f)
        return t;
    const Polynomial x(cubic_bezier.x1, cubic_bezier.x2);
    const Polynomial y(cubic_bezier.y1, cubic_bezier.y2);

    float b = t;
    for (int step = 0; step < 8; ++step) {
        const float error = x.at(b) - t;
        if (std::fabs(error) < 0.00001f)
            break;
        const float slope = x.slope(b);
        if (std::fabs(slope) < 0.000001f)
            break;
        b = std::clamp(b - error / slope, 0.0f, 1.0f);
    }
    if (std::fabs(x.at(b) - t) > 0.0001f) {
        float low = 0.0f;
        float high = 1.0f;
        for (int step = 0; step < 23; ++step) {
            const float middle = (low + high) / 2.0f;
            if (x.at(middle) < t)
                low = middle;
            else
                high = middle;
        }
        b = (low + high) / 2.0f;
    }
    return y.at(b);
}

Tween Tween::standing(float value)
{
    Tween tween;
    tween.from = value;
    tween.to = value;
    return tween;
}

float Tween::value(Instant now) const
{
    if (duration <= Duration::zero())
        return to;
    const Duration elapsed = now > start ? now - start : Duration::zero();
    const float t = seconds(elapsed) / seconds(duration);
    if (t >= 1.0f)
        return to;
    return from + (to - from) * easing.apply(t);
}

bool Tween::running(Instant now) const
{
    if (duration <= Duration::zero())
        return false;
    return now < start || now - start < duration;
}

void retarget(Tween& tween, float target, Duration duration, Easing easing, Instant now)
{
    if (std::fabs(target - tween.to) < k_float_epsilon)
        return;
    const float current = tween.value(now);
    tween = Tween{now, duration, current, target, easing};
}

} // namespace app
