// The install job against nginx and the fault server, with real packages, the tool stand-ins
// and a sandbox folder. Jobs run on their own thread, as the interface runs them.
#include "setup/online/install.h"

#include "base/encoding.h"
#include "base/free_space.h"
#include "support/bounded_wait.h"
#include "support/failing_renames.h"
#include "support/recording_disk.h"
#include "support/release_tree.h"
#include "support/server_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::SetupError;
using namespace testing_support;

namespace {

// Joined at compile time, so the macro has to expand to a string literal.
const std::string k_tools_dir = VANTORIA_BINARY_DIR "/libexec/vantoria-setup";
// A whole job here takes well under a second; a loaded machine gets a minute.
constexpr std::chrono::milliseconds k_job_bound = 60s;

// A desktop where the copies the test lists run and quit when asked.
class ScriptedWorkspace final : public setup::Workspace {
public:
    std::vector<setup::RunningApp> apps;
    bool quits = true;

    // Called on the job's thread without a lock, so tests change apps and quits only between runs.
    std::vector<setup::RunningApp> running_applications() override { return apps; }
    void terminate(const setup::RunningApp&) override
    {
        // Empties the whole list whichever copy was named, which is enough while a test lists a
        // single copy.
        if (quits)
            apps.clear();
    }
    // Does nothing, so with quits false a copy outlives both the polite and the forced request and
    // the job has to give up.
    void force_terminate(const setup::RunningApp&) override {}
    void open_new_instance(const std::string&) override {}
};

// Members are the inputs of a job: a test changes them, then calls run(). They are read on the
// job's thread, because environment() is called there, so they must not be changed while a job is
// running unless the member is made for it, as cancel is.
class InstallJob : public ServerTest {
protected:
    // Comes before target and cache because their initialisers read it, and members are
    // initialised in the order of declaration.
    TempDir sandbox;
    TempDir root; // what nginx serves
    std::string target = (sandbox / "Applications/Vantoria.app").string();
    std::string cache = (sandbox / "Caches").string();
    ScriptedWorkspace workspace;
    // Null until the first run() and replaced by each later one, so a test that looks at it
    // afterwards sees the latest job alone.
    std::shared_ptr<base::Progress> progress;
    // run() does not clear it: once it is raised, a further run in the same test would start out
    // cancelled.
    std::shared_ptr<base::CancelFlag> cancel = std::make_shared<base::CancelFlag>();
    std::string key = base::encode_base64(test_public_key());
    std::string tools_dir = k_tools_dir;
    std::map<std::string, std::string> variables; // the environment the client reads its proxy from
    remote::SystemProxyLookup system_proxy;        // the desktop's proxy settings when set
    online::FreeSpace free_space = base::free_space; // asked on the job's thread

    online::InstallEnvironment environment(const std::string& origin)
    {
        online::InstallEnvironment env;
        env.release_key = key;
        env.server_origin = origin;
        // The proxy variables come from the test's own map, so those of the machine running the
        // tests play no part.
        env.server_options = {{2000ms, 2000ms}, base::Environment::from(variables)};
        // Left alone when the test gave no lookup, so the options keep the default they were built
        // with.
        if (system_proxy)
            env.server_options.system_proxy = system_proxy;
        env.tools = package::Tools::in(tools_dir);
        env.workspace = &workspace;
        // Short waits keep the run whose copy refuses to quit well inside the bound of a job.
        env.close_timing.poll_interval = 10ms;
        env.close_timing.terminate_grace = 100ms;
        env.close_timing.force_grace = 100ms;
        env.free_space = free_space;
        return env;
    }

    // Runs one job on a thread of its own with a fresh Progress; cancel stays shared.
    base::JobResult run(const std::string& origin, bool close_running = false,
                        const std::function<void()>& meanwhile = {})
    {
        // Made before the thread starts, so that meanwhile can read it at any moment.
        progress = std::make_shared<base::Progress>();
        online::InstallJob job{target, cache, close_running, progress, cancel};
        // Empty until the job has returned. The thread writes it before it sets ended, and this
        // function reads it only after the join, so it needs no lock.
        std::optional<base::JobResult> result;
        std::atomic<bool> ended{false};
        std::thread thread([&] {
            result.emplace(online::install_with(job, environment(origin)));
            ended = true;
        });
        // A failure in meanwhile must not leave this function while the thread is joinable:
        // destroying such a std::thread ends the process, and the job refers to locals of this
        // frame.
        try {
            if (meanwhile)
                meanwhile();
        } catch (...) {
            // The job still uses this frame: it is asked to stop and waited for before the
            // failure goes on.
            cancel->set();
            join_within(thread, ended, k_job_bound, "the cancelled install job to end");
            throw;
        }
        join_within(thread, ended, k_job_bound, "the install job to end");
        return std::move(*result);
    }

    // Names beside the target and in the cache.
    std::set<std::string> beside_target() const { return names(sandbox / "Applications"); }
    std::set<std::string> cached() const { return names(sandbox / "Caches"); }
    static std::set<std::string> names(const fs::path& folder)
    {
        std::set<std::string> out;
        // With an error code instead of exceptions, a folder that does not exist gives an empty
        // set. Tests compare with that to show that nothing was created.
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            out.insert(it->path().filename().string());
        return out;
    }
    std::string installed() const { return read_file(target + "/Contents/Resources/version.txt"); }
    // The proxy tunnelled at least once, and only to host_port.
    static ::testing::AssertionResult only_tunnels_to(const FaultServer& proxy, const std::string& host_port)
    {
        const auto tunnels = proxy.requests();
        // Without this an unused proxy would pass, as the loop below would find nothing to object
        // to.
        if (tunnels.empty())
            return ::testing::AssertionFailure() << "the proxy tunnelled nothing";
        // The prefix includes what follows the port, so port 80 does not match a tunnel to port
        // 8080.
        for (const auto& tunnel : tunnels)
            if (!tunnel.raw.starts_with("CONNECT " + host_port + " HTTP/1.1\r\n"))
                return ::testing::AssertionFailure() << "a tunnel elsewhere: " << tunnel.raw;
        return ::testing::AssertionSuccess();
    }

    // A sealed bundle at where whose version.txt says version, as an earlier install left it.
    static void put_bundle(const fs::path& where, const std::string& version)
    {
        make_bundle(where);
        // Written before the seal, because a file changed after sealing would make the bundle fail
        // its signature check.
        write_file(where / "Contents/Resources/version.txt", version);
        if (auto sealed = seal::write(where.string()); !sealed.has_value())
            throw std::runtime_error(sealed.error());
    }

    // The stand-ins from a folder of their own, where ditto first runs the shell command given.
    void use_ditto_after(const TempDir& folder, const std::string& command)
    {
        // Links suffice for the tools that stay as they are; ditto alone gets a script in their
        // place.
        for (const char* name : {"codesign", "plutil", "sw_vers"})
            fs::create_symlink(k_tools_dir + "/" + name, folder / name);
        // exec hands the arguments on unchanged once the command has finished. The script does not
        // stop on errors, so unpacking goes ahead even when the command fails.
        write_file(folder / "ditto", "#!/bin/sh\n" + command + "\nexec '" + k_tools_dir + "/ditto' \"$@\"\n");
        // Includes the execute permission, without which the script could not be started.
        fs::permissions(folder / "ditto", fs::perms::owner_all);
        tools_dir = folder.str();
    }
};

TEST_F(InstallJob, InstallsAndReplaces)
{
    const std::string first = make_package();
    publish(root.path(), signed_release("r-1", first), first);
    NginxServer nginx(root.path(), ca());

    auto result = run(nginx.origin());
    ASSERT_TRUE(result.has_value()) << base::payload_text(result.error());
    EXPECT_EQ(result.value(), "2.1.0");
    EXPECT_EQ(installed(), "2.1.0");
    // Neither a staging folder nor a backup is left beside the bundle, and the next check shows
    // that the package has gone from the cache.
    EXPECT_EQ(beside_target(), std::set<std::string>{"Vantoria.app"});
    EXPECT_EQ(cached(), std::set<std::string>{});
    EXPECT_EQ(progress->phase(), base::Phase::Finishing);

    const std::string second = make_package({"2.2.0", {}, {}});
    auto release = signed_release("r-2", second);
    // The release is made with version 2.1.0 as in the first run, and the signature covers the
    // version, so changing it calls for signing again.
    release.version = "2.2.0";
    sign(release);
    publish(root.path(), release, second);
    result = run(nginx.origin());
    ASSERT_TRUE(result.has_value()) << base::payload_text(result.error());
    EXPECT_EQ(result.value(), "2.2.0");
    EXPECT_EQ(installed(), "2.2.0");
    EXPECT_EQ(beside_target(), std::set<std::string>{"Vantoria.app"});
}

TEST_F(InstallJob, WithoutProxyVariablesTheDesktopsProxyCarriesTheInstall)
{
    const std::string package = make_package();
    publish(root.path(), signed_release("r-1", package), package);
    NginxServer nginx(root.path(), ca());
    FaultServer proxy(R"({"mode": "proxy"})", ca());
    std::vector<std::string> asked; // on the job's thread, read after it ended
    system_proxy = [&](const std::string& url) {
        asked.push_back(url);
        return "http://127.0.0.1:" + std::to_string(proxy.port());
    };

    auto result = run(nginx.origin());
    ASSERT_TRUE(result.has_value()) << base::payload_text(result.error());
    EXPECT_EQ(installed(), "2.1.0");
    // One question for the whole job, put with the server's origin, although two requests follow.
    EXPECT_EQ(asked, std::vector<std::string>{nginx.origin()});
    EXPECT_TRUE(only_tunnels_to(proxy, "127.0.0.1:" + std::to_string(nginx.port())));
    EXPECT_NE(nginx.access_log(2).find("GET /v1/updates/packages/r-1 HTTP/1.1|-|200|"), std::string::npos);
}

TEST_F(InstallJob, HttpsProxyGivenByItsAddressIsJudgedForThatAddress)
{
    const std::string package = make_package();
    publish(root.path(), signed_release("r-1", package), package);
    NginxServer nginx(root.path(), ca());
    const std::string origin = "https://localhost:" + std::to_string(nginx.port());
    const auto proxy = [&](const std::string& alt_names) {
        const ServerIdentity identity = ca().issue(alt_names, 2);
        return std::make_unique<FaultServer>(R"({"mode": "tls-proxy", "cert": ")" + identity.cert_file
                                                 + R"(", "key": ")" + identity.key_file + R"("})",
                                             ca());
    };

    const auto elsewhere = proxy("IP:127.0.0.2");
    variables = {{"HTTPS_PROXY", "https://127.0.0.1:" + std::to_string(elsewhere->port())}};
    auto result = run(origin);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SetupError::offline()) << base::payload_text(result.error());
    EXPECT_EQ(beside_target(), std::set<std::string>{});
    // An empty log shows that the client did not go round the proxy it could not use.
    EXPECT_EQ(nginx.access_log(), "");

    const auto own = proxy("IP:127.0.0.1");
    variables = {{"HTTPS_PROXY", "https://127.0.0.1:" + std::to_string(own->port())}};
    result = run(origin);
    ASSERT_TRUE(result.has_value()) << base::payload_text(result.error());
    EXPECT_EQ(installed(), "2.1.0");
    EXPECT_TRUE(only_tunnels_to(*own, "localhost:" + std::to_string(nginx.port())));
    EXPECT_NE(nginx.access_log(2).find("GET /v1/updates/packages/r-1 HTTP/1.1|-|200|"), std::string::npos);
}

TEST_F(InstallJob, ServerThatAnswersRangeWithTheWholePackageRewritesTheFileFromZero)
{
    const std::string package = make_package();
    publish(root.path(), signed_release("r-1", package), package);
    fs::create_directories(cache);
    // 300 bytes on disk make the client ask for the range from 300 on. Appending the whole package
    // to them would give 300 bytes too many and a wrong digest.
    write_file(fs::path(cache) / "r-1.part", std::string(300, 'x')); // not the package's start
    NginxServer nginx(root.path(), ca(), NginxServer::Ranges::Ignored);

    auto result = run(nginx.origin());
    ASSERT_TRUE(result.has_value()) << base::payload_text(result.error());
    EXPECT_EQ(installed(), "2.1.0");
    EXPECT_EQ(cached(), std::set<std::string>{});
    // The log holds both halves of the case: the range was asked for, and the answer was a 200
    // with the full length.
    EXPECT_NE(nginx.access_log(2).find("GET /v1/updates/packages/r-1 HTTP/1.1|bytes=300-|200|" +
                                       std::to_string(package.size()) + "\n"),
              std::string::npos)
        << nginx.access_log(2);
}

TEST_F(InstallJob, WithoutAUsableKeyNothingIsAsked)
{
    const std::string package = make_package();
    publish(root.path(), signed_release("r-1", package), package);
    NginxServer nginx(root.path(), ca());
    // Among these are valid base64 of 31 and of 33 bytes, one on each side of a 32-byte key, so
    // decoding without an error is not enough.
    const std::vector<std::string> bad_keys{"", "   ", base::encode_base64(std::vector<std::uint8_t>(31, 1)),
                                            base::encode_base64(std::vector<std::uint8_t>(33, 1)), "not base64!"};
    for (const auto& bad : bad_keys) {
        key = bad;
        auto result = run(nginx.origin());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), SetupError::no_key()) << bad;
    }
    // Still empty after all the runs, so the key is judged before the server is contacted.
    EXPECT_EQ(nginx.access_log(), "");
    EXPECT_EQ(beside_target(), std::set<std::string>{});
}

TEST_F(InstallJob, WrongDigestDeletesThePackageAndTheNextRunDownloadsAfresh)
{
    const std::string package = make_package();
    std::string tampered = package;
    // Flips one bit and keeps the length, so the size still agrees and the digest alone can tell.
    tampered[tampered.size() / 2] ^= 1;
    const auto release = signed_release("r-1", package);
    publish(root.path(), release, tampered);
    NginxServer nginx(root.path(), ca());

    auto result = run(nginx.origin());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SetupError::rejected("SHA-256 пакета не сошёлся"));
    // A package with a wrong digest must go: kept at full length, it would be taken up again by
    // the next run and fail in the same way.
    EXPECT_EQ(cached(), std::set<std::string>{});
    EXPECT_EQ(beside_target(), std::set<std::string>{});

    // Same release and same id, now with the bytes that were signed for.
    publish(root.path(), release, package);
    result = run(nginx.origin());
    ASSERT_TRUE(result.has_value()) << base::payload_text(result.error());
    EXPECT_NE(nginx.access_log(4).find("GET /v1/updates/packages/r-1 HTTP/1.1|-|200|"), std::string::npos);
}

TEST_F(InstallJob, PackagesThatFailTheirChecksStayCached)
{
    struct Case {
        const char* what;
        testing_support::BundleOptions options;
        std::function<bool(const SetupError&)> expected;
    };
    // The rejection quotes the path of the tool that refused, so the expected text is built from
    // the same folder the job uses.
    const std::string codesign = k_tools_dir + "/codesign";
    const Case cases[] = {
        {"old system", {"2.1.0", "99.0", {}}, [](const SetupError& e) { return e == SetupError::old_system("99.0"); }},
        {"broken seal", {"2.1.0", {}, [](const fs::path& app) { write_file(app / "Contents/MacOS/extra", "x"); }},
         [&](const SetupError& e) {
             return e.kind() == SetupError::Kind::Rejected && e.text().starts_with("\"" + codesign + "\": ");
         }},
    };
    // A bare version file is enough to stand for the installed copy, as these jobs should fail
    // before they replace it.
    write_file(target + "/Contents/Resources/version.txt", "old");
    for (const auto& c : cases) {
        const std::string package = make_package(c.options);
        publish(root.path(), signed_release("r-1", package), package);
        NginxServer nginx(root.path(), ca());
        auto result = run(nginx.origin());
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_TRUE(c.expected(result.error())) << c.what << ": " << base::payload_text(result.error());
        // The digest was right and the bundle inside was refused, so here the download is kept,
        // unlike after a wrong digest.
        EXPECT_EQ(cached(), std::set<std::string>{"r-1.part"}) << c.what;
        EXPECT_EQ(beside_target(), std::set<std::string>{"Vantoria.app"}) << c.what;
        EXPECT_EQ(installed(), "old");
        // The next case publishes another package under the same id, so a leftover r-1.part would
        // be resumed with bytes that do not belong to it.
        fs::remove_all(cache);
    }
}

TEST_F(InstallJob, RunningCopyIsClosedOnlyWhenAsked)
{
    write_file(target + "/Contents/Resources/version.txt", "old");
    const std::string package = make_package();
    publish(root.path(), signed_release("r-1", package), package);
    NginxServer nginx(root.path(), ca());

    workspace.apps = {{4242, target, nullptr}};
    auto result = run(nginx.origin());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SetupError::still_running());
    // Finishing, not Closing: without leave to close the copy, the job stops at the check and asks
    // nothing of it.
    EXPECT_EQ(progress->phase(), base::Phase::Finishing);
    EXPECT_EQ(installed(), "old");
    EXPECT_EQ(cached(), std::set<std::string>{}); // deleted before the running check
    EXPECT_EQ(beside_target(), std::set<std::string>{"Vantoria.app"});

    // The list is still filled, since nothing has quit, so this run meets the same copy, now with
    // leave to close it.
    workspace.quits = false;
    result = run(nginx.origin(), true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SetupError::still_running());
    // Closing shows that the job did try and gave up waiting; the error alone is the same as
    // before.
    EXPECT_EQ(progress->phase(), base::Phase::Closing);

    workspace.quits = true;
    result = run(nginx.origin(), true);
    ASSERT_TRUE(result.has_value()) << base::payload_text(result.error());
    EXPECT_EQ(installed(), "2.1.0");
}

TEST_F(InstallJob, CancelDuringTheDownloadKeepsThePartialPackage)
{
    // Plain pattern bytes, not a bundle: the job is cancelled before anything would be unpacked.
    const std::string package = pattern(0, 3000);
    const auto release = signed_release("r-1", package);
    FaultServer server(R"({"routes": {"/v1/updates/latest": [{"status": 200, "body": )" + json_string(latest_json(release)) +
                           R"(}]}, "default": {"pattern": 3000, "range": true, "drip": 0.002}})",
                       ca());
    // Waiting for bytes on disk places the cancel inside the body. Raised earlier it could find no
    // file, and the size checks below would have nothing to measure.
    auto result = run(server.origin(), false, [&] {
        await([&] { return progress->phase() == base::Phase::Downloading && progress->done() > 0; }, 20s,
              "the download to have bytes on disk");
        cancel->set();
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SetupError::cancelled());
    ASSERT_EQ(cached(), std::set<std::string>{"r-1.part"});
    const auto kept = fs::file_size(cache + "/r-1.part");
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 3000u);
    EXPECT_EQ(beside_target(), std::set<std::string>{});
}

TEST_F(InstallJob, CancelArrivingAsTheDownloadCompletesInstallsNothing)
{
    write_file(target + "/Contents/Resources/version.txt", "old");
    const std::string package = make_package();
    publish(root.path(), signed_release("r-1", package), package);
    NginxServer nginx(root.path(), ca());
    // Cancelled once the release is known, just before its download starts: the small package
    // arrives well before the download looks at the flag again.
    free_space = [this](const std::string& path) {
        // Runs on the job's thread, so the cancel falls at a fixed point and needs no timing. The
        // real answer is still returned, so lack of space cannot be what ends the job.
        cancel->set();
        return base::free_space(path);
    };
    const auto result = run(nginx.origin());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SetupError::cancelled());
    EXPECT_EQ(installed(), "old");
    EXPECT_EQ(beside_target(), std::set<std::string>{"Vantoria.app"});
    // The flag has to be looked at once more between the end of the download and the start of
    // unpacking; this is the check that fails if it is not.
    EXPECT_NE(progress->phase(), base::Phase::Unpacking);
}

TEST_F(InstallJob, CancelDuringUnpackingLetsTheInstallComplete)
{
    const std::string package = make_package();
    publish(root.path(), signed_release("r-1", package), package);
    NginxServer nginx(root.path(), ca());
    // ditto holds the job in Phase::Unpacking until the test has cancelled.
    TempDir tools;
    const auto go = tools / "go";
    // The wait has no limit of its own, so the test must create the file on every path.
    use_ditto_after(tools, "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done");

    const auto result = run(nginx.origin(), false, [&] {
        // Up to 20000 sleeps of 1 ms, at least 20 s, and then it goes on whether or not the phase
        // was reached.
        for (int i = 0; i < 20000 && progress->phase() != base::Phase::Unpacking; ++i)
            std::this_thread::sleep_for(1ms);
        // A check that does not leave the function, so the file is still written after a failure
        // and ditto is let go.
        EXPECT_EQ(progress->phase(), base::Phase::Unpacking);
        // Raised before ditto is released, so the job is certain to be cancelled while it is still
        // unpacking. From that phase on the flag no longer stops it.
        cancel->set();
        write_file(go, "");
    });
    ASSERT_TRUE(result.has_value()) << base::payload_text(result.error());
    EXPECT_EQ(installed(), "2.1.0");
    EXPECT_EQ(beside_target(), std::set<std::string>{"Vantoria.app"});
}

TEST_F(InstallJob, NextRunKeepsTheGoodCopyOfEveryCutShortSwap)
{
    const fs::path folder = sandbox / "Applications";
    // Cuts files to zero length but leaves their names, as when a rename reached the disk and the
    // data did not. An empty only takes in each regular file, otherwise just those of that name.
    const auto emptied = [](const fs::path& bundle, const std::string& only) {
        for (const auto& entry : fs::recursive_directory_iterator(bundle))
            if (entry.is_regular_file() && (only.empty() || entry.path().filename() == only))
                fs::resize_file(entry.path(), 0);
    };
    // lay_out builds the state a cut-short run left behind, and installed is the version that must
    // be in place after the next run.
    struct Case {
        const char* what;
        std::function<void()> lay_out;
        const char* installed;
    };
    const Case cases[] = {
        {"cut between the renames",
         [&] {
             // The old bundle has been moved aside and the new one has not moved in, so the target
             // name is free. The backup wins over the staged copy, though both are whole.
             put_bundle(folder / ".Vantoria.old-99999.app", "old");
             put_bundle(folder / ".Vantoria.setup-99999/Vantoria.app", "new");
         },
         "old"},
        {"power cut before any new data was on the disk",
         [&] {
             // Both names are taken here, so finding a bundle at the target is not enough to drop
             // the backup.
             put_bundle(folder / ".Vantoria.old-99999.app", "old");
             put_bundle(folder / "Vantoria.app", "new");
             emptied(folder / "Vantoria.app", "");
         },
         "old"},
        // Info.plist and the executable are whole: only the signature check sees the loss.
        {"one file of the new bundle lost its data",
         [&] {
             put_bundle(folder / ".Vantoria.old-99999.app", "old");
             put_bundle(folder / "Vantoria.app", "new");
             emptied(folder / "Vantoria.app", "strings.txt");
         },
         "old"},
        {"cut before the backup was removed",
         [&] {
             // The swap itself was complete and the new bundle passes its check, so this time the
             // backup is what goes.
             put_bundle(folder / ".Vantoria.old-99999.app", "old");
             put_bundle(folder / "Vantoria.app", "new");
         },
         "new"},
    };
    // The server is down: what the next run does happens before it asks anything.
    FaultServer server(R"({"default": {"status": 503}})", ca());
    for (const Case& c : cases) {
        // Each layout starts from an empty place; the survivor of the case before would otherwise
        // mix with it.
        fs::remove_all(folder);
        c.lay_out();
        auto result = run(server.origin());
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), SetupError::offline()) << c.what;
        EXPECT_EQ(installed(), c.installed) << c.what;
        // Backup and staging folders are both gone, although the install itself ended as offline.
        EXPECT_EQ(beside_target(), std::set<std::string>{"Vantoria.app"}) << c.what;
    }
}

TEST_F(InstallJob, OkOnlyOnceThePackageAndTheBundleAreOnTheMedium)
{
    const std::string package = make_package();
    const auto release = signed_release("r-1", package);
    publish(root.path(), release, package);
    NginxServer nginx(root.path(), ca());
    // The job is a thread of this process, so the id in its staging name is the test's own.
    const std::string staged = "Applications/.Vantoria.setup-" + std::to_string(::getpid()) + "/Vantoria.app";
    {
        RecordingDisk disk(sandbox.str());
        auto result = run(nginx.origin());
        ASSERT_TRUE(result.has_value()) << base::payload_text(result.error());
        // The order matters: the new tree is flushed before the rename, so the name cannot outlive
        // its data, and the folder after it, so the rename itself lasts. No rename to a backup
        // appears, as nothing was installed yet.
        EXPECT_EQ(disk.log(), (std::vector<std::string>{"flush_file Caches/r-1.part", "flush_tree " + staged,
                                                        "rename " + staged + " Applications/Vantoria.app",
                                                        "flush_folder Applications"}));
    }

    // A newer bundle whose flush fails (it ran while the bundle was checked) never moves in.
    {
        const std::string newer = make_package({"2.2.0", {}, {}});
        publish(root.path(), signed_release("r-2", newer), newer);
        RecordingDisk disk(sandbox.str());
        // The log below ends with this call: after the failure there is no rename, and version
        // 2.1.0 stays in place.
        disk.fail("flush_tree", EIO);
        auto result = run(nginx.origin());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), SetupError::io("Input/output error (os error 5)"));
        EXPECT_EQ(disk.log(), (std::vector<std::string>{"flush_file Caches/r-2.part", "flush_tree " + staged}));
        EXPECT_EQ(installed(), "2.1.0");
        EXPECT_EQ(beside_target(), std::set<std::string>{"Vantoria.app"});
    }

    // The package is flushed before it is judged: a tampered one whose flush fails is an I/O
    // error, not a rejection, and stays for the next run.
    std::string tampered = package;
    // One flipped bit would earn a rejection and cost the file its place in the cache, so the
    // result tells which step came first.
    tampered[tampered.size() / 2] ^= 1;
    publish(root.path(), release, tampered);
    RecordingDisk disk(sandbox.str());
    disk.fail("flush_file", EIO);
    auto result = run(nginx.origin());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SetupError::io("Input/output error (os error 5)"));
    // Still there, whereas the test of a wrong digest finds the cache empty.
    EXPECT_EQ(cached(), std::set<std::string>{"r-1.part"});
    EXPECT_EQ(installed(), "2.1.0");
}

TEST_F(InstallJob, SwapAndRollbackBothFailingLeaveTheBackupThatTheNextRunRestores)
{
    put_bundle(sandbox / "Applications/Vantoria.app", "old");
    const std::string package = make_package();
    publish(root.path(), signed_release("r-1", package), package);
    {
        NginxServer nginx(root.path(), ca());
        // The new bundle cannot move in, and the old one cannot move back.
        FailingRenames renames{{1, EIO}, {2, EACCES}};
        const auto result = run(nginx.origin());
        ASSERT_FALSE(result.has_value());
        // Reports why the new bundle could not move in, not the EACCES of the attempt to move the
        // old one back.
        EXPECT_EQ(result.error(), SetupError::io("Input/output error (os error 5)"));
        // Counted from zero: call 0 moves the old bundle aside and works, call 1 should move the
        // new one in and gets EIO, call 2 should bring the old one back and gets EACCES.
        EXPECT_EQ(renames.calls().size(), 3u);
    }
    // Named after the process that ran the job, which is this one.
    const std::string backup = ".Vantoria.old-" + std::to_string(::getpid()) + ".app";
    EXPECT_EQ(beside_target(), std::set<std::string>{backup}) << "the staging folder goes, the backup stays";
    EXPECT_EQ(read_file(sandbox / "Applications" / backup / "Contents/Resources/version.txt"), "old");

    // The next run puts the old bundle back before anything else, whatever becomes of its install.
    FaultServer busy(R"({"default": {"status": 503}})", ca());
    const auto next = run(busy.origin());
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), SetupError::offline());
    EXPECT_EQ(installed(), "old");
    EXPECT_EQ(beside_target(), std::set<std::string>{"Vantoria.app"});
}

TEST_F(InstallJob, StagingOfAnEarlierRunThatReappearsIsGoneAtTheEnd)
{
    // What a tool of a killed run does after the start-up clean: it fills its staging folder
    // again. Here ditto does that itself before unpacking, for a process that has ended.
    TempDir tools;
    // The subshell exits at once and wait collects it, so its number belongs to a process that is
    // no longer running. The folder is made in the parent of ditto's fourth argument, under the
    // name a staging folder of that process would have.
    use_ditto_after(tools, "( : ) & ended=$!; wait $ended\n"
                           "mkdir -p \"$(dirname \"$4\")/.Vantoria.setup-$ended/Vantoria.app/Contents\"");

    struct Case {
        const char* what;
        std::optional<std::string> minimum_system;
        bool installs;
    };
    // Both ways out are tried, success and a refusal after unpacking, because the clean at the end
    // must happen on either.
    for (const Case& c : {Case{"installed", {}, true}, Case{"old system", "99.0", false}}) {
        fs::remove_all(sandbox / "Applications");
        const std::string package = make_package({"2.1.0", c.minimum_system, {}});
        publish(root.path(), signed_release("r-1", package), package);
        NginxServer nginx(root.path(), ca());
        const auto result = run(nginx.origin());
        EXPECT_EQ(result.has_value(), c.installs) << c.what;
        // After the refusal nothing at all may remain, as there was no earlier copy; after the
        // success only the bundle.
        EXPECT_EQ(beside_target(), c.installs ? std::set<std::string>{"Vantoria.app"} : std::set<std::string>{})
            << c.what;
    }
}

} // namespace
