#include "setup/ui/app/accessibility.h"
#include "setup/ui/draw/description.h"
#include "setup/ui/draw/input.h"
#include "setup/ui/draw/scene.h"
#include "setup/ui/text/text_engine.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

using testing_support::Scene;
using namespace std::chrono_literals;
using app::Screen;

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The frame at the end of a line: its last four numbers.
std::array<float, 4> frame_of(const std::string& line)
{
    std::array<float, 4> frame{};
    std::size_t end = line.size();
    for (std::size_t k = 4; k-- > 0;) {
        const std::size_t space = line.rfind(' ', end - 1);
        frame[k] = std::stof(line.substr(space + 1, end - space - 1));
        end = space;
    }
    return frame;
}

// Where the texts of the window lie, from the layout rules with widths and heights asked of the
// text engine, printed the way the command prints an element.
class TextPlaces {
public:
    std::string wordmark()
    {
        const float width = m_engine.shape_text(text::FontSlot::ExtraBold, "Vantoria", 30, -1.2f).width;
        return element("text", "Vantoria", 300 - width / 2, 44, width,
                       m_engine.line_height(text::FontSlot::ExtraBold, 30).height);
    }
    // The card title, Bold 24 with tracking −0.4, at (104, 156).
    std::string title(const std::string& label)
    {
        return element("heading", label, 104, 156,
                       m_engine.shape_text(text::FontSlot::Bold, label, 24, -0.4f).width, title_height());
    }
    // The body below it: as wide as its widest line, from the first line's top to the last
    // line's bottom.
    std::string body(const std::string& label, std::size_t lines)
    {
        const std::vector<text::TextRun> runs = m_engine.wrap_words(label, 392);
        EXPECT_EQ(runs.size(), lines) << label;
        float width = 0;
        for (const text::TextRun& run : runs)
            width = std::max(width, run.width);
        return element("text", label, 104, body_top(), width,
                       static_cast<float>(runs.size() - 1) * pitch() + body_line_height());
    }
    // The bar 26 points below a body of one line.
    std::string progress(const std::string& label, const std::string& value)
    {
        return element("progress", label, 104, body_top() + pitch() + 26, 392, 6, " value=" + value);
    }

private:
    static std::string element(const std::string& role, const std::string& label, float x, float y, float w, float h,
                               const std::string& state = "")
    {
        std::string out = role + " \"" + label + "\"" + state;
        for (const float v : {x, y, w, h}) {
            char number[32];
            std::snprintf(number, sizeof number, " %.2f", static_cast<double>(v));
            out += number;
        }
        return out;
    }
    float title_height() const { return m_engine.line_height(text::FontSlot::Bold, 24).height; }
    float body_line_height() const { return m_engine.line_height(text::FontSlot::Regular, 15).height; }
    float pitch() const { return body_line_height() * 1.15f; }
    float body_top() const { return 156 + title_height() + 8; }

    text::TextEngine m_engine;
};

// Every screen in both languages as the command prints it. Each case names the lines that tell
// it apart; the wordmark, the order of the roles (the card's title the first heading) and frames
// inside the 600 × 470 view hold for all.
TEST(DescribeFrameCommand, EveryScreenInBothLanguages)
{
    TextPlaces at;
    struct Case {
        const char* language;
        std::vector<std::string> arguments;
        std::vector<std::string> roles; // first word of each line
        std::vector<std::string> lines; // present verbatim
    };
    const std::vector<std::string> progress_roles{"text", "heading", "text", "progress", "button"};
    const std::vector<std::string> two_buttons{"text", "heading", "text", "button", "button"};
    const Case cases[] = {
        {"en", {}, progress_roles,
         {at.title("Installing Vantoria…"), at.body("Checking the installer…", 1),
          at.progress("Installation progress", "indeterminate"),
          R"(button "Cancel" cancel 104.00 362.00 392.00 40.00)"}},
        {"en", {"--phase", "downloading", "--done", "50000000", "--total", "100000000", "--version", "2.1.0"},
         progress_roles,
         {at.body("Downloading Vantoria 2.1.0 — 48 MB of 96 MB", 1), at.title("Installing Vantoria…"),
          at.progress("Installation progress", "0.440")}},
        {"ru", {"--phase", "downloading", "--done", "100", "--total", "100"}, progress_roles,
         {at.progress("Ход установки", "0.850")}},
        {"ru", {"--phase", "closing"}, progress_roles,
         {at.body("Закрываем Vantoria…", 1), R"(button "Отмена" disabled 104.00 362.00 392.00 40.00)"}},
        // A disabled button cannot hold the focus.
        {"en", {"--phase", "finishing", "--focus", "0"}, progress_roles,
         {R"(button "Cancel" disabled 104.00 362.00 392.00 40.00)"}},
        {"en", {"--screen", "running"}, two_buttons,
         {at.title("Vantoria is open"), R"(button "Cancel" cancel 104.00 362.00 189.00 40.00)",
          R"(button "Close and install" default 307.00 362.00 189.00 40.00)"}},
        {"ru", {"--screen", "running"}, two_buttons,
         {R"(button "Отмена" cancel 104.00 362.00 189.00 40.00)",
          R"(button "Закрыть и установить" default 307.00 362.00 189.00 40.00)"}},
        {"en", {"--screen", "error"}, two_buttons,
         {at.title("Can't reach the server"), R"(button "Close" cancel 104.00 362.00 189.00 40.00)",
          R"(button "Try again" default 307.00 362.00 189.00 40.00)"}},
        {"ru", {"--screen", "error", "--error", "offline"}, two_buttons,
         {R"(button "Закрыть" cancel 104.00 362.00 189.00 40.00)",
          R"(button "Повторить" default 307.00 362.00 189.00 40.00)"}},
        {"en", {"--screen", "error", "--error", "offline", "--focus", "0"}, two_buttons,
         {R"(button "Close" cancel focused 104.00 362.00 189.00 40.00)",
          R"(button "Try again" default 307.00 362.00 189.00 40.00)"}},
        {"en", {"--screen", "error", "--error", "offline", "--focus", "1"}, two_buttons,
         {R"(button "Close" cancel 104.00 362.00 189.00 40.00)",
          R"(button "Try again" default focused 307.00 362.00 189.00 40.00)"}},
        // A detail of one unbreakable word, wider than the view: its frame stops at the edge.
        {"en", {"--screen", "error", "--error", "io", "--detail", std::string(400, 'x')}, two_buttons, {}},
        // A body of two lines: the text element spans both.
        {"en", {"--screen", "error", "--error", "no_release"}, {"text", "heading", "text", "button"},
         {at.body("There's no Vantoria release for this computer on the server yet.", 2),
          R"(button "Close" default cancel 104.00 362.00 392.00 40.00)"}},
    };
    testing_support::TempDir dir;
    const std::string program = std::string(VANTORIA_BINARY_DIR) + "/bin/vantoria-setup";
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"--describe-frame"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto run =
            testing_support::run_program(program, arguments, {{"HOME", dir.str()}, {"VANTORIA_SETUP_LANG", c.language}});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> lines = lines_of(run.out);
        ASSERT_EQ(lines.size(), c.roles.size()) << run.out;
        EXPECT_EQ(lines[0], at.wordmark());
        std::size_t focused = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), c.roles[i]) << run.out;
            const auto [x, y, w, h] = frame_of(lines[i]);
            EXPECT_TRUE(x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + w <= 600 && y + h <= 470) << lines[i];
            focused += lines[i].find(" focused ") != std::string::npos;
        }
        // Only the lines a case names carry the focus.
        const auto named_focused = std::count_if(c.lines.begin(), c.lines.end(), [](const std::string& line) {
            return line.find(" focused ") != std::string::npos;
        });
        EXPECT_EQ(focused, static_cast<std::size_t>(named_focused)) << run.out;
        for (const std::string& line : c.lines)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\nin\n" << run.out;
    }
    // A quote in a text is escaped, so every line stays readable.
    const auto quoted = testing_support::run_program(
        program, {"--describe-frame", "--screen", "error", "--error", "io", "--detail", "say \"no\""},
        {{"HOME", dir.str()}, {"VANTORIA_SETUP_LANG", "en"}});
    EXPECT_NE(quoted.out.find(R"(say \"no\")"), std::string::npos) << quoted.out;

    const auto usage = testing_support::run_program(program, {"--describe-frame", "--phase", "later"}, {});
    EXPECT_EQ(usage.status, 64);
    EXPECT_NE(usage.err.find("invalid value 'later' for --phase"), std::string::npos) << usage.err;
}

// Only what the frame shows moves the description: progress and phase do, hover and press
// animations and the bar's smoothing do not.
TEST(Description, ChangesWithTheContentOnly)
{
    Scene scene;
    scene.launch(false);
    app::InterfaceModel& m = *scene.model;
    scene.progress().set_phase(base::Phase::Downloading);
    scene.progress().set_total(100'000'000);
    scene.progress().set_done(10'000'000);
    const app::Description before = draw::describe(m, scene.state.text);

    m.hover_tween(Screen::Progress, 0) = app::Tween::standing(1);
    m.press_tween(Screen::Progress, 0) = app::Tween::standing(0.96f);
    (void)scene.frame(scene.start + 2s, 1); // smooths the bar
    EXPECT_EQ(draw::describe(m, scene.state.text), before);

    scene.progress().set_done(20'000'000);
    const app::Description later = draw::describe(m, scene.state.text);
    EXPECT_NE(later, before);
    ASSERT_EQ(later.elements.size(), 5u);
    EXPECT_FLOAT_EQ(*later.elements[3].progress, 0.03f + 0.82f * 0.2f);
    EXPECT_EQ(later.elements[3].value_text, "19%"); // 0.194 in whole percent
    EXPECT_EQ(later.elements[3].label, "Installation progress");
    EXPECT_EQ(later.elements[4].button, 0u);
    EXPECT_FALSE(later.elements[4].focused);
    (void)draw::key_down(m, draw::k_key_tab, {}, scene.start + 2s);
    EXPECT_TRUE(draw::describe(m, scene.state.text).elements[4].focused);
}

TEST(Announcer, FirstScreenOnceTheWindowIsUpThenEachScreenOrPhase)
{
    Scene scene;
    app::Announcer announcer;
    scene.launch(false); // the job starts: checking
    EXPECT_FALSE(announcer.poll(*scene.model)) << "nothing before the window is up";
    announcer.window_shown();
    const auto checking = announcer.poll(*scene.model);
    ASSERT_TRUE(checking);
    EXPECT_EQ(checking->text(), "Installing Vantoria…\nChecking the installer…");
    EXPECT_FALSE(announcer.poll(*scene.model));

    scene.progress().set_phase(base::Phase::Downloading);
    scene.progress().set_total(100'000'000);
    const auto downloading = announcer.poll(*scene.model);
    ASSERT_TRUE(downloading);
    EXPECT_EQ(downloading->title, "Installing Vantoria…");
    for (std::uint64_t done = 1'000'000; done <= 100'000'000; done += 1'000'000) {
        scene.progress().set_done(done);
        EXPECT_FALSE(announcer.poll(*scene.model)) << done;
    }
    for (const auto phase : {base::Phase::Unpacking, base::Phase::Closing, base::Phase::Finishing}) {
        scene.progress().set_phase(phase);
        EXPECT_TRUE(announcer.poll(*scene.model)) << static_cast<int>(phase);
    }
    // The job ends on the progress screen: its finishing text is not said again.
    (void)testing_support::tick_after_job_ends(*scene.model, scene.start + 2s);
    ASSERT_FALSE(scene.model->job);
    ASSERT_EQ(scene.model->screen, Screen::Progress);
    EXPECT_FALSE(announcer.poll(*scene.model));

    // The job fails: the Error screen is announced once.
    Scene failed;
    app::Announcer other;
    other.window_shown();
    (void)other.poll(*failed.model);
    failed.fail_job(base::SetupError::offline());
    const auto error = other.poll(*failed.model);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "Can't reach the server\nCheck your internet connection and try again.");
    EXPECT_FALSE(other.poll(*failed.model));
}

} // namespace
