// The macOS tool stand-ins, run as the program runs them: as child processes.
#include "support/bundle_fixture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <filesystem>
#include <csignal>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const std::string k_tools_dir = VANTORIA_BINARY_DIR "/libexec/vantoria-setup";

ProgramRun tool(const std::string& name, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environment = {})
{
    return run_program(k_tools_dir + "/" + name, arguments, environment);
}

mode_t mode_of(const fs::path& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(Ditto, KeepsPermissionsAndInnerLinksButNotSetuid)
{
    TempDir dir;
    const auto zip_path = dir / "p.zip";
    {
        auto w = zip::Writer::create(zip_path.string());
        ASSERT_TRUE(w.has_value());
        auto& writer = w.value();
        ASSERT_TRUE(writer.add_directory("A.app", 0755).has_value());
        ASSERT_TRUE(writer.add_file("A.app/tool", "#!/bin/sh\n", 0755).has_value());
        ASSERT_TRUE(writer.add_file("A.app/private", "secret", 0600).has_value());
        ASSERT_TRUE(writer.add_file("A.app/setuid", "x", 06755).has_value());
        ASSERT_TRUE(writer.add_file("A.app/Versions/A/lib", "lib", 0644).has_value());
        ASSERT_TRUE(writer.add_symlink("A.app/Versions/Current", "A").has_value());
        ASSERT_TRUE(writer.add_symlink("A.app/Versions/A/up", "../../tool").has_value());
        ASSERT_TRUE(writer.add_file("Названия/файл.txt", "utf-8 names").has_value());
        ASSERT_TRUE(writer.close().has_value());
    }
    // The destination is created when missing; a relative package path works.
    const auto run = run_program(k_tools_dir + "/ditto", {"-x", "-k", zip_path.string(), (dir / "out/deeper").string()}, {});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto out = dir / "out/deeper";
    EXPECT_EQ(mode_of(out / "A.app/tool"), 0755u);
    EXPECT_EQ(mode_of(out / "A.app/private"), 0600u);
    EXPECT_EQ(mode_of(out / "A.app/setuid"), 0755u);
    EXPECT_EQ(fs::read_symlink(out / "A.app/Versions/Current"), "A");
    EXPECT_EQ(read_file(out / "A.app/Versions/Current/lib"), "lib");
    EXPECT_EQ(fs::read_symlink(out / "A.app/Versions/A/up"), "../../tool");
    EXPECT_EQ(read_file(out / "Названия/файл.txt"), "utf-8 names");
}

TEST(Ditto, DamagedArchiveFails)
{
    TempDir dir;
    const auto zip_path = dir / "p.zip";
    {
        auto w = zip::Writer::create(zip_path.string());
        std::string noise(200000, '\0');
        std::uint32_t x = 12345;
        for (char& c : noise) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        ASSERT_TRUE(w.value().add_file("A.app/big", noise).has_value());
        ASSERT_TRUE(w.value().close().has_value());
    }
    std::string bytes = read_file(zip_path);
    bytes[bytes.size() / 2] ^= 0x55; // inside the compressed data
    write_file(zip_path, bytes);
    auto run = tool("ditto", {"-x", "-k", zip_path.string(), (dir / "out").string()});
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(run.err.starts_with("ditto: " + zip_path.string() + ": ")) << run.err;

    write_file(zip_path, "not a zip at all");
    run = tool("ditto", {"-x", "-k", zip_path.string(), (dir / "out2").string()});
    EXPECT_NE(run.status, 0);
    EXPECT_FALSE(run.err.empty());

    run = tool("ditto", {"-c", "-k", zip_path.string(), (dir / "out3").string()});
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(run.err.starts_with("usage: ")) << run.err;
}

TEST(Plutil, ExtractsScalarsFromXmlAndBinaryLists)
{
    TempDir dir;
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "LSMinimumSystemVersion", plist_new_string("13.0"));
    plist_dict_set_item(root, "Count", plist_new_uint(42));
    plist_dict_set_item(root, "Flag", plist_new_bool(1));
    plist_t list = plist_new_array();
    plist_array_append_item(list, plist_new_string("first"));
    plist_dict_set_item(root, "List", list);
    plist_dict_set_item(root, "Nested", plist_new_dict());
    for (const bool binary : {false, true}) {
        char* data = nullptr;
        uint32_t size = 0;
        if (binary)
            plist_to_bin(root, &data, &size);
        else
            plist_to_xml(root, &data, &size);
        const auto file = dir / (binary ? "bin.plist" : "xml.plist");
        write_file(file, std::string(data, size));
        std::free(data);

        struct Case {
            const char* key;
            int status;
            const char* out;
        };
        const Case cases[] = {
            {"LSMinimumSystemVersion", 0, "13.0\n"},
            {"Count", 0, "42\n"},
            {"Flag", 0, "true\n"},
            {"List.0", 0, "first\n"},
            {"List.1", 1, ""},
            {"Missing", 1, ""},
            {"Nested", 1, ""},
        };
        for (const auto& c : cases) {
            const auto run = tool("plutil", {"-extract", c.key, "raw", "-o", "-", file.string()});
            EXPECT_EQ(run.status, c.status) << c.key << (binary ? " binary" : " xml");
            EXPECT_EQ(run.out, c.out) << c.key;
            EXPECT_EQ(run.err.empty(), c.status == 0) << c.key;
        }
    }
    plist_free(root);

    write_file(dir / "junk.plist", "not a property list");
    EXPECT_EQ(tool("plutil", {"-extract", "A", "raw", "-o", "-", (dir / "junk.plist").string()}).status, 1);
    EXPECT_EQ(tool("plutil", {"-extract", "A", "raw", "-o", "-", (dir / "missing.plist").string()}).status, 1);
}

TEST(Codesign, ChecksTheSealAndNestedSeals)
{
    TempDir dir;
    const auto app = dir / "Vantoria.app";
    make_bundle(app);
    make_bundle(app / "Contents/Helpers/Helper.app");
    fs::create_directory_symlink("Versions/Current", app / "Contents/Frameworks-link");
    // Enough files that they are hashed on several threads.
    for (int i = 0; i < 300; ++i)
        write_file(app / "Contents/Resources/many" / std::to_string(i), std::string(static_cast<std::size_t>(i) * 97, 'r'));
    ASSERT_TRUE(seal::write(app.string()).has_value());
    const std::vector<std::string> deep{"--verify", "--deep", "--strict", app.string()};
    EXPECT_EQ(tool("codesign", deep).status, 0);
    write_file(app / "Contents/Resources/many/150", "changed");
    EXPECT_EQ(tool("codesign", deep).err, app.string() + ": sealed file changed: Contents/Resources/many/150\n");
    ASSERT_TRUE(seal::write(app.string()).has_value());

    // A change inside the nested bundle breaks the outer seal, even when the nested one is redone.
    write_file(app / "Contents/Helpers/Helper.app/Contents/Resources/strings.txt", "changed");
    ASSERT_TRUE(seal::write((app / "Contents/Helpers/Helper.app").string()).has_value());
    auto run = tool("codesign", deep);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, app.string() + ": sealed file changed: Contents/Helpers/Helper.app/Contents/Resources/strings.txt\n"
                           + app.string() + ": sealed file changed: Contents/Helpers/Helper.app/Contents/_CodeSignature/CodeResources\n");

    // A nested bundle without its own seal: only the deep check names the bundle.
    ASSERT_TRUE(seal::write(app.string()).has_value());
    fs::remove_all(app / "Contents/Helpers/Helper.app/Contents/_CodeSignature");
    run = tool("codesign", deep);
    EXPECT_NE(run.err.find(": Contents/Helpers/Helper.app: not sealed"), std::string::npos) << run.err;
    run = tool("codesign", {"--verify", app.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.find("Helper.app: not sealed"), std::string::npos) << run.err;

    // Retargeting a link is a change.
    ASSERT_TRUE(seal::write(app.string()).has_value());
    fs::remove(app / "Contents/Frameworks-link");
    fs::create_directory_symlink("Versions/Other", app / "Contents/Frameworks-link");
    EXPECT_EQ(tool("codesign", deep).err, app.string() + ": sealed file changed: Contents/Frameworks-link\n");

    EXPECT_EQ(tool("codesign", {"--deep", app.string()}).status, 2);
}

TEST(SwVers, PrintsTheConfiguredVersion)
{
    const auto run = tool("sw_vers", {"-productVersion"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, VANTORIA_SW_VERS "\n");
    EXPECT_EQ(tool("sw_vers", {"-productVersion"}, {{"VANTORIA_SW_VERS", "12.7.4"}}).out, "12.7.4\n");
    EXPECT_NE(tool("sw_vers", {"-buildVersion"}).status, 0);
}

// A tool whose program is killed ends with it instead of living on as an orphan.
TEST(Standins, EndWithTheProgramThatStartedThem)
{
    TempDir dir;
    const auto fifo = dir / "package.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // ditto waits for its package forever; the shell that started it is the program here.
    const auto pid_file = dir / "pid";
    const std::string script = "'" + k_tools_dir + "/ditto' -x -k '" + fifo.string() + "' '" + (dir / "out").string() +
                               "' & echo $! > '" + pid_file.string() + ".new'; mv '" + pid_file.string() + ".new' '" +
                               pid_file.string() + "'; wait";
    const pid_t shell = spawn_program("/bin/sh", {"-c", script}, std::nullopt, "/dev/null");
    ASSERT_GT(shell, 0);
    for (int i = 0; i < 2000 && !fs::exists(pid_file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const pid_t ditto = std::stoi(read_file(pid_file));
    ::kill(shell, SIGKILL);
    ::waitpid(shell, nullptr, 0);

    // Gone, or a zombie waiting for whoever adopted it.
    const auto ended = [&] {
        const std::string stat = read_file("/proc/" + std::to_string(ditto) + "/stat");
        const auto paren = stat.rfind(')');
        return paren == std::string::npos || stat.compare(paren, 4, ") Z ") == 0;
    };
    for (int i = 0; i < 2000 && !ended(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ended());
    ::kill(ditto, SIGKILL);
}

} // namespace
