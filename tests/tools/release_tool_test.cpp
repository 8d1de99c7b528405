#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_release.h"
#include "update/manifest.h"

#include "base/encoding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using testing_support::ProgramRun;
using testing_support::TempDir;

const std::string k_tool = VANTORIA_BINARY_DIR "/bin/vantoria-release";

ProgramRun release_tool(const std::vector<std::string>& arguments)
{
    return testing_support::run_program(k_tool, arguments, {{"PATH", "/usr/bin:/bin"}});
}

// Runs inspect with the reply on standard input.
ProgramRun inspect_stdin(const std::filesystem::path& reply, std::vector<std::string> options = {})
{
    std::vector<std::string> arguments{"-c", R"(exec "$0" inspect "$@" - < "$REPLY")", k_tool};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return testing_support::run_program("/bin/sh", arguments, {{"REPLY", reply.string()}});
}

class ReleaseTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ProgramRun keygen = release_tool({"keygen", "--out", key_file()});
        ASSERT_EQ(keygen.status, 0) << keygen.err;
        public_key = keygen.out.substr(0, keygen.out.size() - 1);
        testing_support::write_file(package(), std::string(70'000, 'z'));
    }

    std::string key_file() const { return (dir / "release.key").string(); }
    std::string package() const { return (dir / "r-7.zip").string(); }

    std::vector<std::string> sign_arguments() const
    {
        return {"sign", "--key", key_file(), "--package", package(), "--id", "r-7", "--version", "2.1.0", "--build", "7"};
    }

    // Signs with the given extra arguments and wraps the record in a latest reply file.
    std::filesystem::path signed_reply(std::vector<std::string> extra = {})
    {
        std::vector<std::string> arguments = sign_arguments();
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const ProgramRun sign = release_tool(arguments);
        EXPECT_EQ(sign.status, 0) << sign.err;
        const auto path = dir / "reply.json";
        testing_support::write_file(path, "{\"release\": " + sign.out + "}");
        return path;
    }

    TempDir dir;
    std::string public_key;
};

TEST_F(ReleaseTool, KeygenWritesAPrivateFileAndPrintsOnlyThePublicKey)
{
    EXPECT_EQ(public_key.size(), 44u);
    EXPECT_TRUE(manifest::decode_key(public_key));
    struct stat info {};
    ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string private_key = testing_support::read_file(key_file());
    EXPECT_NE(private_key.find("PRIVATE KEY"), std::string::npos);

    const ProgramRun again = release_tool({"keygen", "--out", key_file()});
    EXPECT_NE(again.status, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(testing_support::read_file(key_file()), private_key);

    const ProgramRun other = release_tool({"keygen", "--out", (dir / "other.key").string()});
    ASSERT_EQ(other.status, 0);
    EXPECT_NE(other.out.substr(0, 44), public_key);
    EXPECT_EQ(release_tool({"keygen"}).status, 64);
}

TEST_F(ReleaseTool, SignedReleaseIsAcceptedByTheSetupProgramsOwnReading)
{
    const auto reply = signed_reply({"--notes", "Строка\nещё одна", "--url", "/p/r-7.zip", "--install", "start",
                                     "--published-at", "2024-05-01"});
    const auto latest = manifest::read_latest(testing_support::read_file(reply));
    ASSERT_TRUE(latest.has_value()) << latest.error();
    const manifest::Release& r = *latest.value().release;
    EXPECT_EQ(r.size, 70'000u);
    EXPECT_EQ(r.sha256, manifest::sha256_file(package()).value());
    EXPECT_EQ(r.platform, "macos");
    EXPECT_EQ(r.arch, "x86_64");
    EXPECT_EQ(r.channel, "stable");
    EXPECT_EQ(r.notes, "Строка\nещё одна");
    EXPECT_EQ(r.url, "/p/r-7.zip");
    EXPECT_EQ(r.install, policy::Install::Start);
    EXPECT_EQ(r.published_at, "2024-05-01");
    EXPECT_TRUE(r.verify(*manifest::decode_key(public_key)));

    const ProgramRun inspected = inspect_stdin(reply, {"--key", public_key});
    EXPECT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_TRUE(inspected.out.starts_with("ok\nrelease.id: \"r-7\"\n")) << inspected.out;
    EXPECT_NE(inspected.out.find("release.notes: \"Строка\\nещё одна\"\n"), std::string::npos) << inspected.out;
    EXPECT_NE(inspected.out.find("release.install: start\n"), std::string::npos);
    EXPECT_TRUE(inspected.out.ends_with("check_after: none\nrequired: none\naccepted\n")) << inspected.out;
}

TEST_F(ReleaseTool, SignRefusesWhatTheSetupProgramWouldRefuse)
{
    const std::string big = (dir / "big.zip").string();
    testing_support::write_file(big, "");
    std::filesystem::resize_file(big, (1ull << 30) + 1); // sparse: nothing is written
    testing_support::write_file(dir / "empty.zip", "");
    const struct {
        const char* what;
        std::vector<std::string> change; // pairs of option and value replacing the defaults
    } cases[] = {
        {"id with a dot", {"--id", "r.7"}},
        {"id of 65", {"--id", std::string(65, 'a')}},
        {"empty id", {"--id", ""}},
        {"build 0", {"--build", "0"}},
        {"build not a number", {"--build", "7a"}},
        {"empty version", {"--version", ""}},
        {"multi-line channel", {"--channel", "stable\nbeta"}},
        {"carriage return in platform", {"--platform", "macos\r"}},
        {"empty arch", {"--arch", ""}},
        {"notes not UTF-8", {"--notes", "\xff"}},
        {"url without slash", {"--url", "p/r-7.zip"}},
        {"url to another host", {"--url", "//evil.example/p"}},
        {"unknown install policy", {"--install", "later"}},
        {"empty package", {"--package", (dir / "empty.zip").string()}},
        {"package over 1 GiB", {"--package", big}},
        {"missing package", {"--package", (dir / "none.zip").string()}},
        {"missing key", {"--key", (dir / "none.key").string()}},
        {"key that is not a key", {"--key", package()}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = sign_arguments();
        for (std::size_t i = 0; i < c.change.size(); i += 2) {
            const auto at = std::find(arguments.begin(), arguments.end(), c.change[i]);
            if (at == arguments.end())
                arguments.insert(arguments.end(), {c.change[i], c.change[i + 1]});
            else
                *(at + 1) = c.change[i + 1];
        }
        const ProgramRun run = release_tool(arguments);
        EXPECT_NE(run.status, 0) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_TRUE(run.err.starts_with("vantoria-release sign: ")) << c.what << ": " << run.err;
    }
    EXPECT_EQ(release_tool({"sign", "--key", key_file()}).status, 64);
}

TEST_F(ReleaseTool, InspectSaysWhatTheLookupWouldDecide)
{
    const struct {
        const char* what;
        std::vector<std::string> sign_extra;
        std::string edit_from, edit_to; // a text replaced in the signed reply
        int status;
        std::string last_line;
    } cases[] = {
        {"accepted", {}, "", "", 0, "accepted"},
        {"other architecture", {"--arch", "arm64"}, "", "", 2, "no release"},
        {"capital platform", {"--platform", "Macos"}, "", "", 2, "no release"},
        {"tampered version", {}, "\"2.1.0\"", "\"2.1.1\"", 2, "rejected: подпись выпуска не сошлась"},
        {"id outside the alphabet", {}, "\"r-7\"", "\"../x\"", 2, "rejected: у выпуска странный номер"},
    };
    for (const auto& c : cases) {
        const auto reply = signed_reply(c.sign_extra);
        if (!c.edit_from.empty()) {
            std::string body = testing_support::read_file(reply);
            body.replace(body.find(c.edit_from), c.edit_from.size(), c.edit_to);
            testing_support::write_file(reply, body);
        }
        const ProgramRun run = release_tool({"inspect", "--key", public_key, reply.string()});
        EXPECT_EQ(run.status, c.status) << c.what << run.err;
        EXPECT_TRUE(run.out.ends_with("\n" + c.last_line + "\n")) << c.what << ": " << run.out;
    }

    testing_support::write_file(dir / "none.json", "{}");
    const ProgramRun none = release_tool({"inspect", "--key", public_key, (dir / "none.json").string()});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "ok\nrelease: none\ncheck_after: none\nrequired: none\nno release\n");
}

// Releases the sign command would refuse to make, signed with the test key: the verdict is the
// setup program's, which goes on to download only a release whose size and address it takes.
TEST_F(ReleaseTool, InspectAcceptsOnlyWhatTheSetupProgramWouldDownload)
{
    const auto release_with = [](std::uint64_t size, std::optional<std::string> url) {
        auto release = testing_support::signed_release("r-7", "package");
        release.size = size;
        release.url = std::move(url);
        testing_support::sign(release);
        return release;
    };
    const struct {
        const char* what;
        manifest::Release release;
        int status;
        std::string last_line;
    } cases[] = {
        {"largest size", release_with(1ull << 30, std::nullopt), 0, "accepted"},
        {"url on this server", release_with(7, "/p/r-7.zip"), 0, "accepted"},
        {"size 0", release_with(0, std::nullopt), 2, "rejected: размер пакета вне пределов"},
        {"size over 1 GiB", release_with((1ull << 30) + 1, std::nullopt), 2, "rejected: размер пакета вне пределов"},
        {"url to another host", release_with(7, "//evil.example/x"), 2, "rejected: пакет лежит не на этом сервере"},
        {"url with a scheme", release_with(7, "https://evil.example/x"), 2, "rejected: пакет лежит не на этом сервере"},
    };
    const std::string key = base::encode_base64(testing_support::test_public_key());
    for (const auto& c : cases) {
        testing_support::write_file(dir / "reply.json", testing_support::latest_json(c.release));
        const ProgramRun run = release_tool({"inspect", "--key", key, (dir / "reply.json").string()});
        EXPECT_EQ(run.status, c.status) << c.what << run.err;
        EXPECT_TRUE(run.out.ends_with("\n" + c.last_line + "\n")) << c.what << ": " << run.out;
    }
}

TEST_F(ReleaseTool, InspectPrintsTheReadersExactMessage)
{
    testing_support::write_file(dir / "bad.json", "{\"release\":{\"id\":\"r\"}}\n");
    const ProgramRun bad = inspect_stdin(dir / "bad.json");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "error: missing field `version` at line 1 column 21\n");

    testing_support::write_file(dir / "empty.json", "");
    EXPECT_EQ(release_tool({"inspect", (dir / "empty.json").string()}).out,
              "error: EOF while parsing a value at line 1 column 0\n");
    EXPECT_EQ(release_tool({"inspect", "--key", "short", (dir / "empty.json").string()}).status, 64);
    const ProgramRun missing = release_tool({"inspect", (dir / "missing.json").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
}

} // namespace
