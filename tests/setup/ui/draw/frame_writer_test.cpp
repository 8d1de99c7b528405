/*
 * Checks the options that describe a single frame, first by calling the parser directly, then by
 * running the built vantoria-setup program with --render-frame. The program runs are judged by
 * exit status, error text and the PNG they leave in a temporary folder. That folder is also passed
 * as HOME, so files the program puts in its home would show up there.
 */
#include "setup/ui/draw/frame_writer.h"
#include "setup/ui/draw/png.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

namespace {

TEST(FrameRequest, OptionsAndTheirErrors)
{
    // The output file comes first and the options follow as name and value pairs.
    auto full =
        draw::parse_frame_request({"out.png", "--screen", "error", "--at", "0.5", "--scale", "1", "--error", "space",
                                   "--detail", "1048577", "--hover", "1", "--press", "0", "--focus", "1"});
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full.value().output, "out.png");
    EXPECT_EQ(full.value().screen, app::Screen::Error);
    EXPECT_EQ(full.value().at_seconds, 0.5f);
    EXPECT_EQ(full.value().scale, 1);
    // The detail is read according to the error: a number for space, but a text such as 14.0 for
    // old_system in the command test below.
    EXPECT_EQ(full.value().error, base::SetupError::space(1048577));
    EXPECT_EQ(full.value().hover, 1u);
    EXPECT_EQ(full.value().press, 0u);
    EXPECT_EQ(full.value().focus, 1u);

    auto progress = draw::parse_frame_request({"p.png", "--phase", "downloading", "--done", "5", "--total", "10",
                                               "--version", "2.1.0"});
    ASSERT_TRUE(progress.has_value());
    // Without the matching options a request means the Progress screen, 2 s after the start, at
    // scale 2.
    EXPECT_EQ(progress.value().screen, app::Screen::Progress);
    EXPECT_EQ(progress.value().at_seconds, 2);
    EXPECT_EQ(progress.value().scale, 2);
    EXPECT_EQ(progress.value().phase, base::Phase::Downloading);
    EXPECT_EQ(progress.value().total, 10u);

    // The message is a fragment to be found anywhere in the parser's error, so wording around it
    // may change freely.
    struct Bad {
        std::vector<std::string> arguments;
        const char* message;
    };
    // An option in first place is not taken for the file name. A detail that does not fit its
    // error is reported against --error, not --detail, as the case with lots shows.
    const Bad bad[] = {
        {{}, "needs an output file"},
        {{"--screen", "error"}, "needs an output file"},
        {{"o.png", "--screen", "finished"}, "invalid value 'finished' for --screen"},
        {{"o.png", "--at"}, "option '--at' needs a value"},
        {{"o.png", "--at", "soon"}, "invalid value 'soon' for --at"},
        {{"o.png", "--scale", "0"}, "invalid value '0' for --scale"},
        {{"o.png", "--done", "-5"}, "invalid value '-5' for --done"},
        {{"o.png", "--error", "cancelled"}, "invalid value 'cancelled' for --error"},
        {{"o.png", "--error", "space", "--detail", "lots"}, "invalid value 'space' for --error"},
        {{"o.png", "--colour", "red"}, "unknown option '--colour'"},
        {{"o.png", "--focus", "left"}, "invalid value 'left' for --focus"},
    };
    for (const Bad& b : bad) {
        auto parsed = draw::parse_frame_request(b.arguments);
        ASSERT_FALSE(parsed.has_value()) << b.message;
        EXPECT_NE(parsed.error().find(b.message), std::string::npos) << parsed.error();
    }
}

TEST(RenderFrameCommand, WritesTheFrameWithoutAWindow)
{
    testing_support::TempDir dir;
    const std::string program = std::string(VANTORIA_BINARY_DIR) + "/bin/vantoria-setup";
    // Language and theme are fixed here; the corner colour checked below is that of the light
    // theme.
    const std::map<std::string, std::string> environment = {
        {"HOME", dir.str()}, {"VANTORIA_SETUP_LANG", "ru"}, {"VANTORIA_SETUP_THEME", "light"}};
    const std::string out = (dir / "frame.png").string();
    const auto run = testing_support::run_program(
        program, {"--render-frame", out, "--screen", "error", "--error", "old_system", "--detail", "14.0", "--scale", "1"},
        environment);
    ASSERT_EQ(run.status, 0) << run.err;
    auto frame = draw::read_png(out);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    // One pixel a point, because --scale 1 replaces the default of 2.
    EXPECT_EQ(frame.value().width, 600u);
    EXPECT_EQ(frame.value().height, 470u);
    // The light theme's window background in the corner, opaque.
    const std::uint8_t* corner = frame.value().pixel(0, 0);
    EXPECT_EQ(corner[0], 0xF6);
    EXPECT_EQ(corner[1], 0xF7);
    EXPECT_EQ(corner[2], 0xF9);
    EXPECT_EQ(corner[3], 0xFF);
    // Nothing else was written: no Applications folder, no caches.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // Wrong usage ends with 64 and a failed write with 1, so a caller can tell the two apart.
    const auto usage = testing_support::run_program(program, {"--render-frame", out, "--screen", "finished"}, environment);
    EXPECT_EQ(usage.status, 64);
    EXPECT_NE(usage.err.find("invalid value 'finished' for --screen"), std::string::npos) << usage.err;

    // The folder named missing is never created, which makes the write fail although the options
    // are valid.
    const auto unwritable = testing_support::run_program(
        program, {"--render-frame", (dir / "missing" / "frame.png").string(), "--scale", "1"}, environment);
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("cannot write"), std::string::npos) << unwritable.err;
}

// A disabled button shows no hover, no press and no focus: in the closing phase Cancel hovered,
// pressed or focused is drawn exactly as at rest.
TEST(RenderFrameCommand, DisabledCancelIgnoresHoverAndPress)
{
    testing_support::TempDir dir;
    const std::string program = std::string(VANTORIA_BINARY_DIR) + "/bin/vantoria-setup";
    // Extra options go after --phase closing, and a later --phase replaces the earlier one; the
    // downloading pictures below rely on that. Language and theme are not set, so the pictures are
    // only compared with one another. The result is the PNG's raw bytes, so equality also needs
    // the encoder to give the same output for the same pixels.
    const auto render = [&](const std::string& name, std::vector<std::string> extra) {
        const std::string out = (dir / name).string();
        std::vector<std::string> arguments{"--render-frame", out, "--scale", "1", "--phase", "closing"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const auto run = testing_support::run_program(program, arguments, {{"HOME", dir.str()}});
        EXPECT_EQ(run.status, 0) << run.err;
        return testing_support::read_file(out);
    };
    const std::string rest = render("rest.png", {});
    // Without this, runs that all left empty files would count as equal pictures.
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(render("hover.png", {"--hover", "0"}), rest);
    EXPECT_EQ(render("press.png", {"--press", "0"}), rest);
    EXPECT_EQ(render("focus.png", {"--focus", "0"}), rest);
    // While the download runs the same hover and the focus ring show.
    EXPECT_NE(render("hover-downloading.png", {"--hover", "0", "--phase", "downloading"}), rest);
    // The focused frame needs a resting frame of the same phase to compare with, since another
    // phase changes the body text and the bar as well.
    const std::string downloading = render("downloading.png", {"--phase", "downloading"});
    EXPECT_NE(render("focus-downloading.png", {"--focus", "0", "--phase", "downloading"}), downloading);
}

} // namespace
