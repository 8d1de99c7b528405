#include "setup/config.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using testing_support::TempDir;

namespace {

base::Environment env(std::map<std::string, std::string> vars)
{
    return base::Environment::from(std::move(vars));
}

// Candidates inside a temp dir stand for /Applications and HOME/Applications.
setup::StartupInputs inputs_with(std::vector<std::string> candidates, std::map<std::string, std::string> vars = {})
{
    setup::StartupInputs inputs;
    inputs.environment = env(std::move(vars));
    inputs.pid = 4711;
    inputs.candidates = [candidates = std::move(candidates)](const base::Environment&) { return candidates; };
    return inputs;
}

// A candidate below a plain file: its folder can never be created, not even by root, so probing
// it writes nothing.
std::string unusable_candidate(const TempDir& dir)
{
    testing_support::write_file(dir / "file", "");
    return (dir / "file/Vantoria.app").string();
}

} // namespace

TEST(LanguageRule, PreferenceThenOverride)
{
    const struct {
        std::optional<std::string> preferred;
        std::optional<std::string> forced;
        const char* language;
    } cases[] = {
        {std::nullopt, std::nullopt, "en"},
        {"ru", std::nullopt, "ru"},
        {"ru-RU", std::nullopt, "ru"},
        {"ru-UA", std::nullopt, "ru"},
        {"r", std::nullopt, "en"},
        {"uk-UA", std::nullopt, "en"},
        {"be-BY", std::nullopt, "en"},
        {"en-GB", std::nullopt, "en"},
        {"ru-RU", "en", "en"},
        {"en-GB", "ru", "ru"},
        {"ru-RU", "ru_RU", "ru"},
        {"en", "Ru", "en"},
        {"en", "RU", "en"},
        {"ru", "", "ru"},
        {"en", "r\xFF", "en"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> vars;
        if (c.forced)
            vars["VANTORIA_SETUP_LANG"] = *c.forced;
        EXPECT_EQ(setup::language_rule(c.preferred, env(vars)), c.language)
            << c.preferred.value_or("(none)") << " / " << c.forced.value_or("(unset)");
    }
}

TEST(Theme, OnlyExactLightIsLight)
{
    EXPECT_FALSE(setup::dark_theme(env({{"VANTORIA_SETUP_THEME", "light"}})));
    for (const char* value : {"Light", "LIGHT", "dark", "", " light"})
        EXPECT_TRUE(setup::dark_theme(env({{"VANTORIA_SETUP_THEME", value}}))) << value;
    EXPECT_TRUE(setup::dark_theme(env({})));
}

TEST(SettlePaths, SandboxPutsEverythingInsideIt)
{
    TempDir dir;
    auto inputs = inputs_with({unusable_candidate(dir)}, {{"VANTORIA_SETUP_SANDBOX", "/tmp/sb"}, {"HOME", "/h"}});
    inputs.executable = "/Applications/Vantoria.app/Contents/MacOS/Vantoria";
    const auto paths = setup::settle(inputs).paths;
    EXPECT_EQ(paths, (setup::SetupPaths{"/tmp/sb/Applications/Vantoria.app", "/tmp/sb/Caches", true}));
}

TEST(SettlePaths, EmptySandboxIsNormalModeAndHomeUnsetUsesTmp)
{
    TempDir dir;
    const std::string candidate = (dir / "Applications/Vantoria.app").string();
    auto inputs = inputs_with({candidate}, {{"VANTORIA_SETUP_SANDBOX", ""}});
    const auto paths = setup::settle(inputs).paths;
    EXPECT_FALSE(paths.sandbox);
    EXPECT_EQ(paths.cache_directory, "/tmp/Library/Caches/Vantoria/Setup");
    EXPECT_EQ(paths.target, candidate);
}

TEST(SettlePaths, OwnBundleInAnOrdinaryPlaceIsTheTarget)
{
    TempDir dir;
    const std::string candidate = unusable_candidate(dir);
    auto inputs = inputs_with({candidate}, {{"HOME", "/Users/ann"}});
    const struct {
        const char* executable;
        const char* target; // nullptr: the candidate list decides
    } cases[] = {
        {"/Applications/Vantoria.app/Contents/MacOS/Vantoria", "/Applications/Vantoria.app"},
        {"/Users/ann/Desktop/Setup.app/Contents/MacOS/setup", "/Users/ann/Desktop/Setup.app"},
        {"/volumes/Vantoria/Vantoria.app/Contents/MacOS/setup", "/volumes/Vantoria/Vantoria.app"},
        {"/Volumes/Vantoria/Vantoria.app/Contents/MacOS/setup", nullptr},
        {"/private/var/folders/x/AppTranslocation/1234/d/Vantoria.app/Contents/MacOS/setup", nullptr},
        {"/usr/local/bin/vantoria-setup", nullptr},
    };
    for (const auto& c : cases) {
        inputs.executable = c.executable;
        const auto paths = setup::settle(inputs).paths;
        EXPECT_EQ(paths.target, c.target ? c.target : candidate) << c.executable;
        EXPECT_EQ(paths.cache_directory, "/Users/ann/Library/Caches/Vantoria/Setup");
    }
}

TEST(SettlePaths, UnwritableFirstCandidateFallsToTheSecondWhichIsCreated)
{
    TempDir dir;
    // A file where the first parent folder should be: it can be neither created nor written.
    testing_support::write_file(dir / "system", "");
    const std::string first = (dir / "system/Applications/Vantoria.app").string();
    const std::string second = (dir / "home/Applications/Vantoria.app").string();
    const auto paths = setup::settle(inputs_with({first, second})).paths;
    EXPECT_EQ(paths.target, second);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "home/Applications"));
}

TEST(SettlePaths, LeftoverProbeOfTheSamePidSkipsTheCandidate)
{
    TempDir dir;
    const std::string first = (dir / "system/Applications/Vantoria.app").string();
    const std::string second = (dir / "home/Applications/Vantoria.app").string();
    testing_support::write_file(dir / "system/Applications/.vantoria-probe-4711", "");
    const auto paths = setup::settle(inputs_with({first, second})).paths;
    EXPECT_EQ(paths.target, second);
    // The probe of the chosen candidate is gone again; the foreign leftover stays.
    EXPECT_FALSE(std::filesystem::exists(dir / "home/Applications/.vantoria-probe-4711"));
    EXPECT_TRUE(std::filesystem::exists(dir / "system/Applications/.vantoria-probe-4711"));
}

TEST(SettlePaths, NoCandidatePassesTheFirstIsChosenAnyway)
{
    TempDir dir;
    // A file where the parent folder should be makes both candidates fail.
    testing_support::write_file(dir / "blocked", "");
    const std::string first = (dir / "blocked/a/Vantoria.app").string();
    const std::string second = (dir / "blocked/b/Vantoria.app").string();
    EXPECT_EQ(setup::settle(inputs_with({first, second})).paths.target, first);
}
