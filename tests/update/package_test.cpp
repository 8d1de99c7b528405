#include "update/package.h"

#include "support/bundle_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const std::string k_tools_dir = VANTORIA_BINARY_DIR "/libexec/vantoria-setup";

// Every name below root, relative, sorted.
std::set<std::string> tree(const fs::path& root)
{
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        names.insert(it->path().lexically_relative(root).generic_string());
    return names;
}

class Unpack : public ::testing::Test {
protected:
    package::Tools tools = package::Tools::in(k_tools_dir);
    TempDir dir;
    fs::path zip_path = dir / "cache/package.part";
    std::string staging = (dir / "Applications/.Vantoria.setup-1").string();

    void SetUp() override
    {
        fs::create_directories(dir / "cache");
        fs::create_directories(dir / "Applications");
    }

    base::Result<std::string, std::string> unpack() { return package::unpack(zip_path.string(), staging, tools); }

    // A package holding the folder dir/src under the top-level names given.
    void pack_source(const std::vector<std::string>& names)
    {
        auto writer = zip::Writer::create(zip_path.string());
        ASSERT_TRUE(writer.has_value());
        for (const auto& name : names)
            ASSERT_TRUE(writer.value().add_tree((dir / "src").string(), name).has_value());
        ASSERT_TRUE(writer.value().close().has_value());
    }
};

TEST_F(Unpack, AcceptsOneBundleBesideMetadataFolder)
{
    make_sealed_bundle(dir / "src");
    auto writer = zip::Writer::create(zip_path.string());
    ASSERT_TRUE(writer.value().add_tree((dir / "src").string(), "Vantoria.app").has_value());
    ASSERT_TRUE(writer.value().add_file("__MACOSX/._Vantoria.app", "resource fork").has_value());
    ASSERT_TRUE(writer.value().close().has_value());
    write_file(fs::path(staging) / "stale-file", "from an earlier attempt");

    auto bundle = unpack();
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    EXPECT_EQ(bundle.value(), staging + "/Vantoria.app");
    EXPECT_EQ(read_file(fs::path(staging) / "Vantoria.app/Contents/Resources/strings.txt"), "hello\n");
    EXPECT_EQ(fs::status(fs::path(staging) / "Vantoria.app/Contents/MacOS/Vantoria").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(fs::path(staging) / "stale-file"));
}

TEST_F(Unpack, NeedsExactlyOneTopLevelBundle)
{
    make_sealed_bundle(dir / "src");
    struct Case {
        std::vector<std::string> names;
        std::size_t count;
    };
    const Case cases[] = {
        {{"Vantoria.app", "Other.app"}, 2},
        {{"Release/Vantoria.app"}, 0},
        {{"Vantoria.APP"}, 0},
        {{".app"}, 0},
        {{"Vantoria.app", "Vantoria.app.zip", "app"}, 1},
    };
    for (const auto& c : cases) {
        fs::remove(zip_path);
        pack_source(c.names);
        auto bundle = unpack();
        if (c.count == 1) {
            EXPECT_TRUE(bundle.has_value()) << c.names.front();
            continue;
        }
        ASSERT_FALSE(bundle.has_value());
        EXPECT_EQ(bundle.error(), " в пакете бандлов: " + std::to_string(c.count) + ", а нужен один") << c.names.front();
    }
}

TEST_F(Unpack, RefusesIncompleteBundle)
{
    struct Case {
        const char* what;
        void (*pack)(zip::Writer& writer, const fs::path& source);
    };
    const Case cases[] = {
        {"no Contents/MacOS",
         [](zip::Writer& w, const fs::path& src) {
             fs::remove_all(src / "Contents/MacOS");
             (void)w.add_tree(src.string(), "Vantoria.app");
         }},
        // A complete sealed bundle beside it, under a name that is not a candidate.
        {"link to a bundle folder",
         [](zip::Writer& w, const fs::path& src) {
             (void)w.add_tree(src.string(), "Real");
             (void)w.add_symlink("Vantoria.app", "Real");
         }},
        {"plain file", [](zip::Writer& w, const fs::path&) { (void)w.add_file("Vantoria.app", "not a folder"); }},
        // Sealed as they are, so the signature check alone would take them: what a power cut
        // leaves of files whose data never reached the disk.
        {"empty Info.plist",
         [](zip::Writer& w, const fs::path& src) {
             fs::resize_file(src / "Contents/Info.plist", 0);
             (void)seal::write(src.string());
             (void)w.add_tree(src.string(), "Vantoria.app");
         }},
        {"empty executable",
         [](zip::Writer& w, const fs::path& src) {
             fs::resize_file(src / "Contents/MacOS/Vantoria", 0);
             (void)seal::write(src.string());
             (void)w.add_tree(src.string(), "Vantoria.app");
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "src");
        fs::remove(zip_path);
        make_sealed_bundle(dir / "src");
        auto writer = zip::Writer::create(zip_path.string());
        ASSERT_TRUE(writer.has_value());
        c.pack(writer.value(), dir / "src");
        ASSERT_TRUE(writer.value().close().has_value());
        auto bundle = unpack();
        ASSERT_FALSE(bundle.has_value()) << c.what;
        EXPECT_EQ(bundle.error(), "бандл в пакете неполный") << c.what;
        EXPECT_EQ(bundle.error().size(), 43u);
    }
}

TEST_F(Unpack, BrokenSealFailsWithTheToolsMessage)
{
    struct Case {
        const char* what;
        void (*spoil)(const fs::path& bundle);
        const char* message;
    };
    const Case cases[] = {
        {"tampered", [](const fs::path& b) { write_file(b / "Contents/Resources/strings.txt", "HELLO\n"); },
         "sealed file changed: Contents/Resources/strings.txt"},
        {"extra", [](const fs::path& b) { write_file(b / "Contents/MacOS/payload", "x"); },
         "file not in the seal: Contents/MacOS/payload"},
        {"missing", [](const fs::path& b) { fs::remove(b / "Contents/Resources/strings.txt"); },
         "sealed file missing: Contents/Resources/strings.txt"},
        {"unsealed", [](const fs::path& b) { fs::remove_all(b / "Contents/_CodeSignature"); },
         "not sealed: Contents/_CodeSignature/CodeResources is missing"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "src");
        fs::remove(zip_path);
        make_sealed_bundle(dir / "src");
        c.spoil(dir / "src");
        pack_source({"Vantoria.app"});
        auto bundle = unpack();
        ASSERT_FALSE(bundle.has_value()) << c.what;
        EXPECT_EQ(bundle.error(),
                  "\"" + tools.codesign + "\": " + staging + "/Vantoria.app: " + c.message)
            << c.what;
    }
}

TEST_F(Unpack, RefusesNamesAndLinksLeavingStaging)
{
    struct Case {
        const char* what;
        // outside: an absolute path inside the test's folder, never written.
        void (*add)(zip::Writer& writer, const std::string& outside);
        std::string message; // "OUTSIDE" stands for that path
    };
    const Case cases[] = {
        {"dot-dot", [](zip::Writer& w, const std::string&) { (void)w.add_file("../x", "escaped"); },
         "../x: name leaves the destination"},
        {"deep dot-dot",
         [](zip::Writer& w, const std::string&) { (void)w.add_file("Vantoria.app/../../x", "escaped"); },
         "Vantoria.app/../../x: name leaves the destination"},
        {"absolute", [](zip::Writer& w, const std::string& outside) { (void)w.add_file(outside, "escaped"); },
         "OUTSIDE: absolute name refused"},
        {"link out",
         [](zip::Writer& w, const std::string&) { (void)w.add_symlink("Vantoria.app/Contents/out", "../../../x"); },
         "Vantoria.app/Contents/out: link target leaves the destination: ../../../x"},
        {"absolute link", [](zip::Writer& w, const std::string&) { (void)w.add_symlink("Vantoria.app/out", "/etc"); },
         "Vantoria.app/out: link target leaves the destination: /etc"},
        {"link then write through it",
         [](zip::Writer& w, const std::string&) {
             (void)w.add_symlink("Vantoria.app/a", "Contents/../..");
             (void)w.add_file("Vantoria.app/a/x", "escaped");
         },
         "Vantoria.app/a: link target leaves the destination: Contents/../.."},
        {"write through a link that stays inside",
         [](zip::Writer& w, const std::string&) {
             (void)w.add_symlink("Vantoria.app/a", "Contents");
             (void)w.add_file("Vantoria.app/a/x", "through the link");
         },
         "Vantoria.app/a/x: a folder of the name is a link or a file"},
        {"link that climbs through another link",
         [](zip::Writer& w, const std::string&) {
             // x is the bundle itself; y, read as text, stays in Contents, but through x it climbs
             // two folders above the bundle.
             (void)w.add_symlink("Vantoria.app/Contents/MacOS/x", "../..");
             (void)w.add_symlink("Vantoria.app/Contents/MacOS/y", "x/../..");
         },
         "Vantoria.app/Contents/MacOS/y: link target leaves the destination: x/../.."},
    };
    make_sealed_bundle(dir / "src");
    const std::string outside = (dir / "escaped-absolute").string();
    for (const auto& c : cases) {
        fs::remove(zip_path);
        auto writer = zip::Writer::create(zip_path.string());
        ASSERT_TRUE(writer.value().add_tree((dir / "src").string(), "Vantoria.app").has_value());
        c.add(writer.value(), outside);
        ASSERT_TRUE(writer.value().close().has_value());

        const auto before = tree(dir.path());
        auto bundle = unpack();
        ASSERT_FALSE(bundle.has_value()) << c.what;
        std::string message = c.message;
        if (const auto at = message.find("OUTSIDE"); at != std::string::npos)
            message.replace(at, 7, outside);
        EXPECT_EQ(bundle.error(), "\"" + tools.ditto + "\": ditto: " + zip_path.string() + ": " + message) << c.what;
        // Nothing appeared outside staging.
        auto after = tree(dir.path());
        std::erase_if(after, [](const std::string& name) { return name.starts_with("Applications/.Vantoria.setup-1"); });
        std::set<std::string> expected = before;
        std::erase_if(expected, [](const std::string& name) { return name.starts_with("Applications/.Vantoria.setup-1"); });
        EXPECT_EQ(after, expected) << c.what;
        EXPECT_FALSE(fs::exists(outside));
    }
}

TEST_F(Unpack, MissingToolGivesTheSystemError)
{
    make_sealed_bundle(dir / "src");
    pack_source({"Vantoria.app"});
    tools.ditto = (dir / "no-such-ditto").string();
    auto bundle = unpack();
    ASSERT_FALSE(bundle.has_value());
    EXPECT_EQ(bundle.error(), "No such file or directory (os error 2)");
}

TEST(PackageVersion, ParsesTriples)
{
    using Triple = std::array<std::uint32_t, 3>;
    struct Case {
        const char* text;
        std::optional<Triple> expected;
    };
    const Case cases[] = {
        {"13", Triple{13, 0, 0}},
        {"12.7.4", Triple{12, 7, 4}},
        {" 13.0 \n", Triple{13, 0, 0}},
        {"+13.+1", Triple{13, 1, 0}},
        {"4294967295.0.0", Triple{4294967295u, 0, 0}},
        {"4294967296", std::nullopt},
        {"13.0.0.1", std::nullopt},
        {"13.0 (22A380)", std::nullopt},
        {"13..0", std::nullopt},
        {"13.", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"13.-0", std::nullopt},
        {"1 3", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(package::parse_version(c.text), c.expected) << c.text;
}

class NeedsNewerOs : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("VANTORIA_SW_VERS"); }
    TempDir dir;
};

TEST_F(NeedsNewerOs, ComparesMinimumWithTheRunningSystem)
{
    struct Case {
        std::optional<std::string> minimum;
        const char* system;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"13.0", "12.7.4", "13.0"},
        {"13.0", "13.0.1", std::nullopt},
        {"12", "12.0", std::nullopt},
        {" 14.1 ", "14.0.9", "14.1"},
        {"13.0 (22A380)", "12.0", std::nullopt},
        {"13.0.0.1", "12.0", std::nullopt},
        {"13.0", "unknown", std::nullopt},
        {"13.0", "", std::nullopt},
        {"", "12.0", std::nullopt},
    };
    const auto tools = package::Tools::in(k_tools_dir);
    for (const auto& c : cases) {
        const auto bundle = dir / "Vantoria.app";
        fs::remove_all(bundle);
        make_bundle(bundle, c.minimum);
        ::setenv("VANTORIA_SW_VERS", c.system, 1);
        EXPECT_EQ(package::needs_newer_os(bundle.string(), tools), c.expected) << c.minimum.value_or("-") << " on " << c.system;
    }
}

TEST_F(NeedsNewerOs, WithoutTheKeyTheSystemIsNotAsked)
{
    auto tools = package::Tools::in(k_tools_dir);
    // A sw_vers that leaves a mark when it runs.
    tools.sw_vers = (dir / "sw_vers").string();
    write_file(tools.sw_vers, "#!/bin/sh\ntouch \"$0.ran\"\necho 1.0\n");
    fs::permissions(tools.sw_vers, fs::perms::owner_all);

    make_bundle(dir / "Vantoria.app");
    EXPECT_EQ(package::needs_newer_os((dir / "Vantoria.app").string(), tools), std::nullopt);
    EXPECT_FALSE(fs::exists(tools.sw_vers + ".ran"));

    fs::remove_all(dir / "Vantoria.app/Contents/Info.plist");
    EXPECT_EQ(package::needs_newer_os((dir / "Vantoria.app").string(), tools), std::nullopt);
    EXPECT_FALSE(fs::exists(tools.sw_vers + ".ran"));

    // The mark works: with a key the stand-in runs and the old system is reported.
    fs::remove_all(dir / "Vantoria.app");
    make_bundle(dir / "Vantoria.app", "2.0");
    EXPECT_EQ(package::needs_newer_os((dir / "Vantoria.app").string(), tools), "2.0");
    EXPECT_TRUE(fs::exists(tools.sw_vers + ".ran"));
}

} // namespace
