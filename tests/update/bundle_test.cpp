#include "update/bundle.h"

#include <gtest/gtest.h>

TEST(BundleOfExecutable, EnclosingBundleOrNothing)
{
    const struct {
        const char* executable;
        std::optional<std::string> bundle;
    } cases[] = {
        {"/Applications/Vantoria.app/Contents/MacOS/Vantoria", "/Applications/Vantoria.app"},
        {"/Applications/Vantoria.APP/Contents/MacOS/Vantoria", "/Applications/Vantoria.APP"},
        {"/Volumes/Vantoria/Vantoria Setup.app/Contents/MacOS/setup", "/Volumes/Vantoria/Vantoria Setup.app"},
        {"/a//b/./X.app/Contents//MacOS/x", "/a/b/X.app"},
        {"X.app/Contents/MacOS/x", "X.app"},
        {"/Applications/Vantoria.app/Contents/Helpers/tool", std::nullopt},
        {"/Applications/Vantoria.app/contents/MacOS/Vantoria", std::nullopt},
        {"/Applications/Vantoria.app/Contents/macos/Vantoria", std::nullopt},
        {"/Applications/.app/Contents/MacOS/Vantoria", std::nullopt},
        {"/Applications/Vantoria.apps/Contents/MacOS/Vantoria", std::nullopt},
        {"/Applications/Vantoria/Contents/MacOS/Vantoria", std::nullopt},
        {"/Applications/../Contents/MacOS/x", std::nullopt},
        {"/Contents/MacOS/x", std::nullopt},
        {"Contents/MacOS/x", std::nullopt},
        {"/usr/bin/vantoria-setup", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bundle::of_executable(c.executable), c.bundle) << c.executable;
}

TEST(BundleApplicationsTargets, HomeAddsASecondCandidateEvenWhenEmpty)
{
    using List = std::vector<std::string>;
    EXPECT_EQ(bundle::applications_targets("Vantoria.app", base::Environment::from({})), List{"/Applications/Vantoria.app"});
    EXPECT_EQ(bundle::applications_targets("Vantoria.app", base::Environment::from({{"HOME", "/Users/ann"}})),
              (List{"/Applications/Vantoria.app", "/Users/ann/Applications/Vantoria.app"}));
    EXPECT_EQ(bundle::applications_targets("Vantoria.app", base::Environment::from({{"HOME", ""}})),
              (List{"/Applications/Vantoria.app", "Applications/Vantoria.app"}));
}

TEST(BundlePaths, ParentAndJoin)
{
    EXPECT_EQ(bundle::parent("/Applications/Vantoria.app"), std::optional<std::string>("/Applications"));
    EXPECT_EQ(bundle::parent("/Vantoria.app"), std::optional<std::string>("/"));
    EXPECT_EQ(bundle::parent("Vantoria.app"), std::optional<std::string>(""));
    EXPECT_EQ(bundle::parent("/"), std::nullopt);
    EXPECT_EQ(bundle::parent(""), std::nullopt);
    EXPECT_EQ(bundle::join("/", "x"), "/x");
    EXPECT_EQ(bundle::join("/a", "x"), "/a/x");
}
