// A release built on this machine: seal and pack with vantoria-release, unpacked and checked as
// the setup program does it.
#include "support/bundle_fixture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "update/package.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const std::string k_tool = VANTORIA_BINARY_DIR "/bin/vantoria-release";
const std::string k_tools_dir = VANTORIA_BINARY_DIR "/libexec/vantoria-setup";

ProgramRun release_tool(const std::vector<std::string>& arguments)
{
    return run_program(k_tool, arguments, {});
}

TEST(ReleasePack, SealedAndPackedBundleUnpacksAndVerifies)
{
    TempDir dir;
    const auto app = dir / "build/Vantoria.app";
    make_bundle(app, "12.0");
    write_file(app / "Contents/Frameworks/Kit.framework/Versions/A/Kit", "kit");
    fs::create_directory_symlink("A", app / "Contents/Frameworks/Kit.framework/Versions/Current");
    fs::create_symlink("Versions/Current/Kit", app / "Contents/Frameworks/Kit.framework/Kit");
    make_bundle(app / "Contents/Helpers/Helper.app");

    ProgramRun run = release_tool({"seal", app.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    run = release_tool({"pack", app.string(), "--out", (dir / "r-1.zip").string()});
    ASSERT_EQ(run.status, 0) << run.err;

    const std::string staging = (dir / "Applications/.Vantoria.setup-9").string();
    auto bundle = package::unpack((dir / "r-1.zip").string(), staging, package::Tools::in(k_tools_dir));
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    EXPECT_EQ(bundle.value(), staging + "/Vantoria.app");
    EXPECT_EQ(read_file(bundle.value() + "/Contents/Frameworks/Kit.framework/Kit"), "kit");
    EXPECT_TRUE(fs::is_symlink(bundle.value() + "/Contents/Frameworks/Kit.framework/Versions/Current"));
    EXPECT_EQ(fs::status(bundle.value() + "/Contents/MacOS/Vantoria").permissions(),
              fs::status(app / "Contents/MacOS/Vantoria").permissions());
    EXPECT_EQ(package::needs_newer_os(bundle.value(), package::Tools::in(k_tools_dir)), std::nullopt);
}

TEST(ReleasePack, RefusesBundlesTheSetupWouldReject)
{
    TempDir dir;
    const auto app = dir / "Vantoria.app";
    const std::string out = (dir / "r-1.zip").string();
    make_bundle(app);
    ProgramRun run = release_tool({"pack", app.string(), "--out", out});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("not sealed"), std::string::npos) << run.err;

    ASSERT_EQ(release_tool({"seal", app.string()}).status, 0);
    write_file(app / "Contents/Resources/late.txt", "added after sealing");
    run = release_tool({"pack", app.string(), "--out", out});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("file not in the seal: Contents/Resources/late.txt"), std::string::npos) << run.err;

    fs::remove_all(app / "Contents/MacOS");
    EXPECT_EQ(release_tool({"pack", app.string(), "--out", out}).status, 1);
    EXPECT_EQ(release_tool({"pack", app.string()}).status, 64);
    EXPECT_EQ(release_tool({"seal"}).status, 64);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

} // namespace
