#pragma once
// The CSS cubic Bézier timing curve worked out independently of the program's solver: the
// curve in Bernstein form, solved for x = t by plain bisection in double precision. Tests name
// the control points themselves, never the program's constants.

#include "setup/ui/app/tween.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace testing_support {

// Control points (x1, y1), (x2, y2) of a curve from (0, 0) to (1, 1).
struct ControlPoints {
    double x1, y1, x2, y2;
};

struct ReferenceCurve {
    ControlPoints points;

    static double bernstein(double p1, double p2, double s)
    {
        return 3 * (1 - s) * (1 - s) * s * p1 + 3 * (1 - s) * s * s * p2 + s * s * s;
    }
    double parameter_at(double x) const
    {
        double low = 0.0;
        double high = 1.0;
        for (int i = 0; i < 100; ++i) {
            const double middle = (low + high) / 2;
            (bernstein(points.x1, points.x2, middle) < x ? low : high) = middle;
        }
        return (low + high) / 2;
    }
    double y(double s) const { return bernstein(points.y1, points.y2, s); }
};

// The eased value may come from any parameter whose x is within 0.0001 of t (the solver's
// acceptance); the bounds are the curve's y over that parameter range.
inline std::pair<double, double> accepted_range(const ReferenceCurve& reference, double t)
{
    const double from = reference.parameter_at(t - 0.0001);
    const double to = reference.parameter_at(t + 0.0001);
    double low = reference.y(from);
    double high = low;
    for (int i = 1; i <= 16; ++i) {
        const double y = reference.y(from + (to - from) * i / 16);
        low = std::min(low, y);
        high = std::max(high, y);
    }
    return {low - 1e-5, high + 1e-5};
}

// Whether tween starts at start, runs for duration from `from` to `to`, and at a few times in
// between stands where the curve with these control points puts it.
inline ::testing::AssertionResult follows_curve(const app::Tween& tween, app::Instant start, app::Duration duration,
                                                float from, float to, ControlPoints points)
{
    if (tween.start != start || tween.duration != duration || tween.from != from || tween.to != to)
        return ::testing::AssertionFailure()
               << "tween from " << tween.from << " to " << tween.to << " over "
               << std::chrono::duration<double, std::milli>(tween.duration).count() << " ms, expected from " << from
               << " to " << to << " over " << std::chrono::duration<double, std::milli>(duration).count()
               << " ms" << (tween.start != start ? ", and another start" : "");
    if (from == to)
        return ::testing::AssertionFailure() << "a tween that stands still follows no curve";
    const ReferenceCurve reference{points};
    for (const double fraction : {0.05, 0.1, 0.25, 0.5, 0.75, 0.9}) {
        const auto at = start + std::chrono::duration_cast<app::Duration>(duration * fraction);
        const double t = std::chrono::duration<double>(at - start) / std::chrono::duration<double>(duration);
        const auto [low, high] = accepted_range(reference, t);
        const double eased = (static_cast<double>(tween.value(at)) - from) / (static_cast<double>(to) - from);
        // The value is a float near 1 divided back by the span: allow a few of its steps.
        const double slack = 4e-7 / std::abs(static_cast<double>(to) - from);
        if (eased < low - slack || eased > high + slack)
            return ::testing::AssertionFailure()
                   << "at " << fraction << " of the duration the curve stands at " << eased << ", control points ("
                   << points.x1 << ", " << points.y1 << ", " << points.x2 << ", " << points.y2 << ") give ["
                   << low << ", " << high << "]";
    }
    return ::testing::AssertionSuccess();
}

} // namespace testing_support
