/*
 * Checks the timing curves behind the animations: the value of a tween at a given instant, whether
 * it is still running, and what happens when it gets a new target halfway. Instants are computed
 * from a fixed start, so no test waits or reads a clock. Curve values are compared with a
 * separately computed range, while the ends of a tween and the start of a retargeted one are
 * compared exactly.
 */
#include "setup/ui/app/tween.h"
#include "support/reference_curve.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <iomanip>
#include <sstream>

using namespace std::chrono_literals;
using app::Easing;
using app::Instant;
using app::Tween;

namespace {

const Instant k_start = Instant{} + 100s;

} // namespace

TEST(Tween, CubicBezierMatchesAnIndependentSolution)
{
    const Easing::CubicBezier curves[] = {
        {0.23f, 1.0f, 0.32f, 1.0f},  // screen transition
        {0.25f, 0.1f, 0.25f, 1.0f},  // hover
        {0.34f, 1.45f, 0.64f, 1.0f}, // overshooting zoom
        {1.0f, 0.0f, 0.0f, 1.0f},    // x flat in the middle: Newton stalls near t = 0.5
        {0.0f, 0.0f, 0.0f, 1.0f},    // x flat at the start: Newton stalls for tiny t
        {0.0f, 0.0f, 1.0f, 1.0f},    // linear
    };
    const float fractions[] = {0.0002f, 0.001f, 0.05f, 0.1f, 0.25f, 0.49f, 0.4997f, 0.5f, 0.51f, 0.75f, 0.9f, 0.999f};
    for (const auto& curve : curves) {
        // Running from 2 to 4 makes the subtraction and division below necessary, so a tween that
        // ignored from or to would not pass.
        const Tween tween{k_start, 1000ms, 2.0f, 4.0f, curve};
        for (float t : fractions) {
            // The tween lasts one second, so a fraction is also a time in seconds: 0.25 is 250 ms
            // after the start.
            const auto at = k_start + std::chrono::duration_cast<app::Duration>(std::chrono::duration<double>(t));
            const auto [low, high] = testing_support::accepted_range({{curve.x1, curve.y1, curve.x2, curve.y2}}, t);
            const double eased = (tween.value(at) - 2.0) / 2.0;
            // The slack covers float rounding: floats between 2 and 4 lie about 2.4e-7 apart,
            // which is 1.2e-7 after halving.
            EXPECT_TRUE(eased >= low - 1e-6 && eased <= high + 1e-6)
                << "curve (" << curve.x1 << ", " << curve.y1 << ", " << curve.x2 << ", " << curve.y2 << ") t " << t
                << ": " << eased << " not in [" << low << ", " << high << "]";
        }
    }
}

TEST(Tween, OvershootingCurveGoesPastItsTarget)
{
    const Tween zoom{k_start, 350ms, 1.0f, 1.045f, Easing::CubicBezier{0.34f, 1.45f, 0.64f, 1.0f}};
    // The control point at y = 1.45 lifts the curve above 1. Halfway through the time it is at
    // about 1.05, so the zoom stands near 1 + 0.045 × 1.05 = 1.047.
    EXPECT_GT(zoom.value(k_start + 175ms), 1.045f);
    EXPECT_FLOAT_EQ(zoom.value(k_start + 350ms), 1.045f);
}

TEST(Tween, EndsAndStandingValues)
{
    const Tween tween{k_start, 340ms, 0.25f, 1.0f, app::k_transition_easing};
    EXPECT_EQ(tween.value(k_start), 0.25f);
    EXPECT_EQ(tween.value(k_start - 1s), 0.25f); // a clock before the start
    EXPECT_EQ(tween.value(k_start + 340ms), 1.0f);
    EXPECT_EQ(tween.value(k_start + 1h), 1.0f);
    // Only the end counts: a tween whose start lies ahead is already running, and at exactly start
    // + duration it no longer is.
    EXPECT_TRUE(tween.running(k_start - 1s));
    EXPECT_TRUE(tween.running(k_start + 339ms));
    EXPECT_FALSE(tween.running(k_start + 340ms));

    // With no duration the tween holds its target at any instant, even before its start, where one
    // with a duration would still give from.
    const Tween still{k_start, 0ns, 0.0f, 3.0f, app::k_transition_easing};
    EXPECT_EQ(still.value(k_start - 1s), 3.0f);
    EXPECT_EQ(still.value(k_start), 3.0f);
    EXPECT_FALSE(still.running(k_start));
    EXPECT_EQ(Tween::standing(1.0f).value(k_start), 1.0f);
}

// A target closer to `to` than the float epsilon (1.1920929e-7) restarts nothing; one at the
// epsilon or beyond does. The cases are neighbouring floats on both sides of that threshold.
TEST(Retarget, TargetsWithinTheFloatEpsilonChangeNothing)
{
    const float epsilon = std::nextafter(1.0f, 2.0f) - 1.0f;
    ASSERT_EQ(epsilon, 1.1920929e-7f);
    struct Case {
        float to;
        float target;
        bool restarts;
    };
    // Floats below 1 lie twice as close together as those above, so one step down differs by ε/2
    // and one step up by ε. Around 0 the difference is the target itself, so the neighbours of ε
    // test the threshold without rounding.
    const Case cases[] = {
        {1.0f, 1.0f, false},
        {1.0f, std::nextafter(1.0f, 0.0f), false}, // 1 − ε/2
        {1.0f, std::nextafter(1.0f, 2.0f), true},  // 1 + ε: a difference of exactly ε
        {0.0f, std::nextafter(epsilon, 0.0f), false},
        {0.0f, epsilon, true},
        {0.0f, -std::nextafter(epsilon, 0.0f), false},
        {0.0f, -epsilon, true},
    };
    const Easing::CubicBezier hover{0.25f, 0.1f, 0.25f, 1.0f};
    for (const Case& c : cases) {
        std::ostringstream name;
        name << std::setprecision(9) << name.str();
        Tween tween{k_start, 250ms, 0.5f, c.to, hover};
        const Tween before = tween;
        // The duration and easing differ from those of the tween as well, so the comparison with
        // before shows that a skipped restart leaves them alone too.
        app::retarget(tween, c.target, 500ms, app::k_transition_easing, k_start + 100ms);
        if (c.restarts) {
            EXPECT_EQ(tween.to, c.target) << name.str();
            EXPECT_EQ(tween.start, k_start + 100ms) << name.str();
        } else {
            EXPECT_EQ(tween, before) << name.str();
        }
    }
}

TEST(Retarget, RestartsFromTheCurrentValue)
{
    const Easing::CubicBezier hover{0.25f, 0.1f, 0.25f, 1.0f};
    Tween tween{k_start, 250ms, 0.0f, 1.0f, hover};
    const Instant now = k_start + 100ms;
    // Has to be read before retarget, which overwrites start, from and to. The new run must begin
    // at exactly this value, or the animation would jump.
    const float current = tween.value(now);
    app::retarget(tween, 0.0f, 250ms, hover, now);
    EXPECT_EQ(tween.start, now);
    EXPECT_EQ(tween.duration, 250ms);
    EXPECT_EQ(tween.from, current);
    EXPECT_EQ(tween.to, 0.0f);
    EXPECT_EQ(tween.value(now), current);
}
