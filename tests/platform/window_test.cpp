// The program in a real window under Xvfb, driven with xdotool: what a person sees and does.

#include "platform/windowed_program.h"
#include "support/picture.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::WindowedProgram;
using testing_support::Xvfb;

namespace {

// The program's environment: a sandbox and home inside dir, English, the dark theme.
std::map<std::string, std::string> sandboxed(const TempDir& dir, std::map<std::string, std::string> extra = {})
{
    std::map<std::string, std::string> env{{"VANTORIA_SETUP_SANDBOX", (dir / "sandbox").string()},
                                           {"HOME", (dir / "home").string()},
                                           {"PATH", "/usr/bin:/bin"},
                                           {"LANG", "C.UTF-8"},
                                           // The X libraries keep allocations to the end.
                                           {"ASAN_OPTIONS", "detect_leaks=0"}};
    for (auto& [k, v] : extra)
        env[k] = v;
    return env;
}

// The same state drawn by --render-frame at scale 1, as the reference for a screenshot.
std::optional<draw::Layer> rendered_frame(const TempDir& dir, const std::vector<std::string>& state,
                                          const std::map<std::string, std::string>& env)
{
    const std::string out = (dir / "frame.png").string();
    std::vector<std::string> arguments{"--render-frame", out, "--scale", "1", "--at", "5"};
    arguments.insert(arguments.end(), state.begin(), state.end());
    const auto run = testing_support::run_program(testing_support::k_e2e_program, arguments, env);
    if (run.status != 0)
        return std::nullopt;
    auto image = draw::read_png(out);
    if (!image.has_value())
        return std::nullopt;
    return std::move(image).value();
}

} // namespace

// Without a release key the job ends at once with "no key": the Error screen, Close only.
TEST(Window, FixedSizeTitleAndTheErrorScreenAsRendered)
{
    Xvfb x;
    TempDir dir;
    const auto env = sandboxed(dir);
    WindowedProgram program(x, {}, env);
    const std::string window = program.window();
    ASSERT_FALSE(window.empty()) << program.log();
    EXPECT_EQ(program.xdo("xdotool getwindowname " + window), "Vantoria Setup");
    const std::string geometry = program.xdo("xdotool getwindowgeometry " + window);
    EXPECT_NE(geometry.find("Geometry: 600x470"), std::string::npos) << geometry;

    std::this_thread::sleep_for(2500ms); // past the intro and the cross-slide
    const auto shot = program.screenshot();
    ASSERT_TRUE(shot.has_value());
    const auto reference = rendered_frame(dir, {"--screen", "error", "--error", "no_key"}, env);
    ASSERT_TRUE(reference.has_value());
    EXPECT_TRUE(testing_support::same_pixels(*shot, *reference, "window-error-no-key"));

    program.key("Escape");
    EXPECT_EQ(program.wait_exit(5s), 0) << program.log();
}

TEST(Window, CtrlQWithoutAJobQuits)
{
    Xvfb x;
    TempDir dir;
    WindowedProgram program(x, {}, sandboxed(dir));
    ASSERT_FALSE(program.window().empty()) << program.log();
    std::this_thread::sleep_for(500ms);
    program.key("ctrl+q");
    EXPECT_EQ(program.wait_exit(5s), 0) << program.log();
}
