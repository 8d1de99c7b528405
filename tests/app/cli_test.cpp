#include "support/run_program.h"

#include <gtest/gtest.h>

using testing_support::run_program;

namespace {
const std::string k_program = std::string(VANTORIA_BINARY_DIR) + "/bin/vantoria-setup";
}

TEST(PrintConfig, SandboxThemeAndLanguage)
{
    testing_support::TempDir dir;
    const auto run = run_program(k_program, {"--print-config"},
                                 {{"VANTORIA_SETUP_SANDBOX", dir.str()},
                                  {"VANTORIA_SETUP_THEME", "light"},
                                  {"LANG", "ru_RU.UTF-8"},
                                  {"HOME", (dir / "home").string()}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "language: ru\n"
                       "theme: light\n"
                       "reduce_motion: false\n"
                       "target: " + dir.str() + "/Applications/Vantoria.app\n"
                       "cache_directory: " + dir.str() + "/Caches\n"
                       "sandbox: true\n");
}

TEST(PrintConfig, LanguageOverrideAndDarkDefault)
{
    testing_support::TempDir dir;
    const auto run = run_program(k_program, {"--print-config"},
                                 {{"VANTORIA_SETUP_SANDBOX", dir.str()},
                                  {"VANTORIA_SETUP_THEME", "Light"},
                                  {"VANTORIA_SETUP_LANG", "en"},
                                  {"LANGUAGE", "ru:en"}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("language: en\ntheme: dark\n"), std::string::npos) << run.out;
}

TEST(CommandLine, HelpVersionAndUsageErrors)
{
    const auto help = run_program(k_program, {"--help"}, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--print-config"), std::string::npos);

    const auto version = run_program(k_program, {"--version"}, {});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vantoria-setup 0.7.241\n");

    const auto unknown = run_program(k_program, {"--frobnicate"}, {});
    EXPECT_EQ(unknown.status, 64);
    EXPECT_NE(unknown.err.find("unknown option '--frobnicate'"), std::string::npos) << unknown.err;
    EXPECT_TRUE(unknown.out.empty());
}

// What macOS adds when it starts an application is dropped wherever it stands; our own options
// and the usage error for an unknown one are unchanged.
TEST(CommandLine, ArgumentsTheSystemAddsAreIgnored)
{
    const std::string version = "vantoria-setup 0.7.241\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
    };
    const std::vector<Case> cases{
        {{"-psn_0_2282029", "--version"}, 0, version},
        {{"--version", "-NSDocumentRevisionsDebugMode", "YES"}, 0, version},
        {{"-AppleLanguages", "(ru)", "-psn_0_1", "--version"}, 0, version},
        {{"--version", "-NSQuitAlwaysKeepsWindows"}, 0, version}, // a name whose value is missing
        {{"-psn_0_2282029", "--bogus"}, 64, ""},
        {{"-NS", "--version"}, 64, ""}, // no name after the prefix: not the system's
        {{"-psn", "--version"}, 64, ""},
    };
    for (const auto& c : cases) {
        const auto run = run_program(k_program, c.arguments, {});
        EXPECT_EQ(run.status, c.status) << c.arguments.front() << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.arguments.front();
    }
}
