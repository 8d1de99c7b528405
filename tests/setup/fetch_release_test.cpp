/*
 * Drives online::fetch_release through accepted and refused replies, cancelling, lack of space and
 * resuming, then checks the files, progress and requests left behind. The fixture keeps one cache
 * path, one Progress and one CancelFlag for a whole test, so several fetches in a test share them
 * and a raised cancel stays raised. The fault server hands out its scripted latest replies in
 * turn, which ties the order of the fetches to the order of the bodies. One test calls
 * remove_stale_parts directly, with a replaced readdir that can report a read error.
 */
#include "setup/online/fetch_release.h"

#include "support/bounded_wait.h"
#include "support/server_fixture.h"
#include "support/test_release.h"

#include <atomic>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

// A folder whose listing ends in a read error, as on a failing disk or network volume: this
// readdir stands in for the C library's, and for the one folder a test names it reports EIO
// where the real one reports the end.
namespace {
// Zero means that no folder fails. A test stores an inode number here and puts zero back once its
// call is done.
std::atomic<ino_t> g_failing_folder{0};
}

// C linkage gives this the library function's own name, and a definition in the test program comes
// first in symbol lookup, so directory iterators reach it as well.
extern "C" dirent* readdir(DIR* dir)
{
    using Readdir = dirent* (*)(DIR*);
    // RTLD_NEXT asks for the next readdir after this one in lookup order; calling readdir by name
    // here would recurse without end. The static keeps the lookup to one time.
    static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
    dirent* entry = real(dir);
    struct stat st {};
    // A null return means either the end or a failure, and errno tells them apart. The real
    // entries are therefore all delivered first, and only the closing null becomes an error.
    if (!entry && g_failing_folder != 0 && ::fstat(::dirfd(dir), &st) == 0 && st.st_ino == g_failing_folder)
        errno = EIO;
    return entry;
}

using namespace std::chrono_literals;
using base::SetupError;
using testing_support::FaultServer;
using testing_support::pattern;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string k_package = pattern(0, 1000);

// 2^40 bytes, far above the 67111864 that a 1000-byte package asks for in the space test below.
std::optional<std::uint64_t> plenty(const std::string&) { return std::uint64_t{1} << 40; }

// A JSON text as one string value of the fault server's configuration.
std::string quoted(const std::string& json) { return testing_support::json_string(json); }

class FetchRelease : public testing_support::ServerTest {
protected:
    base::Result<online::FetchedRelease, SetupError> fetch(const std::string& origin,
                                                           const online::FreeSpace& free_space = plenty)
    {
        // Whatever client() returns lives until the end of this full expression, so it outlasts
        // the fetch that uses it.
        return online::fetch_release(*client(origin), testing_support::test_public_key(), m_cache_directory,
                                     free_space, m_progress, m_cancel);
    }

    // A fault server whose latest replies are these bodies, in turn, and whose packages are
    // pattern bodies of 1000 bytes that honour Range.
    static std::string config(const std::vector<std::string>& latest_bodies, const std::string& package_extra = "")
    {
        std::string replies;
        // The separator depends on whether replies is still empty: two bodies give two objects
        // with one comma between them and none at either end.
        for (const auto& body : latest_bodies)
            replies += std::string(replies.empty() ? "" : ", ") + "{\"status\": 200, \"body\": " + quoted(body) + "}";
        // package_extra lands inside the default object, so it must bring its own leading comma,
        // as in , "drip": 0.004. The two closing braces then end that object and the whole
        // configuration.
        return R"({"routes": {"/v1/updates/latest": [)" + replies +
               R"(]}, "default": {"pattern": 1000, "range": true)" + package_extra + "}}";
    }

    TempDir m_temp;
    // Only the path is made here, not the folder, so a test can tell from its absence that a fetch
    // never reached the cache. m_temp has to be declared earlier because this initialiser reads
    // it.
    std::string m_cache_directory = (m_temp / "Caches/Vantoria/Setup").string();
    base::Progress m_progress;
    base::CancelFlag m_cancel;
};

TEST_F(FetchRelease, AcceptsASignedReleaseAndDownloadsItsPackage)
{
    const auto release = testing_support::signed_release("r-512", k_package);
    testing_support::TempDir root;
    write_file(root / "v1/updates/latest", testing_support::latest_json(release));
    write_file(root / "v1/updates/packages/r-512", k_package);
    testing_support::NginxServer nginx(root.path(), ca());

    // The extra slash at the end of the origin must not be doubled: the log below expects
    // /v1/updates, not //v1/updates.
    auto fetched = fetch(nginx.origin() + "/");
    ASSERT_TRUE(fetched.has_value()) << base::payload_text(fetched.error());
    EXPECT_EQ(fetched.value().release.id, "r-512");
    EXPECT_EQ(fetched.value().package_path, m_cache_directory + "/r-512.part");
    EXPECT_EQ(read_file(fetched.value().package_path), k_package);
    EXPECT_EQ(m_progress.version(), "2.1.0");
    EXPECT_EQ(m_progress.phase(), base::Phase::Downloading);
    EXPECT_EQ(m_progress.done(), 1000u);
    EXPECT_EQ(m_progress.total(), 1000u);
    // The fields are the request line, the Range header, the status and the body length. A dash
    // stands for no Range, as there was no partial file to resume.
    EXPECT_EQ(nginx.access_log(2), "GET /v1/updates/latest?arch=x86_64&version=0.7.241&build=0 HTTP/1.1|-|200|" +
                                       std::to_string(testing_support::latest_json(release).size()) +
                                       "\nGET /v1/updates/packages/r-512 HTTP/1.1|-|200|1000\n");
}

TEST_F(FetchRelease, RefusedRepliesEndBeforeTheCacheIsTouched)
{
    const auto good = testing_support::signed_release("r-1", k_package);
    // Signed again after the change, so the signature holds and the architecture alone decides.
    // The release then counts as absent, not as rejected.
    auto arm = good;
    arm.arch = "arm64";
    testing_support::sign(arm);
    auto capital = good;
    // Differs by one capital letter and is signed again, which pins an exact comparison of the
    // platform.
    capital.platform = "Macos";
    testing_support::sign(capital);
    auto bad_id = good;
    // Not signed again, yet the error expected below is about the id, so the signature check
    // passes without regard to it. With bad_both, whose signature error wins over its bad id, this
    // fixes the order: signature first, id second.
    bad_id.id = "../x";
    auto bad_both = bad_id;
    bad_both.version = "2.1.1"; // signature no longer matches
    auto long_id = good;
    // 65 letters, one past the longest id accepted; the next test takes 64.
    long_id.id = std::string(65, 'a');
    auto empty = good;
    empty.size = 0;
    testing_support::sign(empty);
    auto elsewhere = good;
    // A URL that starts with two slashes names its own host, so looking for one leading slash
    // would not be enough to keep the download on this server.
    elsewhere.url = "//evil.example/x";
    testing_support::sign(elsewhere);

    const struct {
        std::string body;
        SetupError error;
    } cases[] = {
        {"{}", SetupError::no_release()},
        {R"({"release":null})", SetupError::no_release()},
        {testing_support::latest_json(arm), SetupError::no_release()},
        {testing_support::latest_json(capital), SetupError::no_release()},
        {testing_support::latest_json(bad_both), SetupError::rejected("подпись выпуска не сошлась")},
        {testing_support::latest_json(bad_id), SetupError::rejected("у выпуска странный номер")},
        {testing_support::latest_json(long_id), SetupError::rejected("у выпуска странный номер")},
        {testing_support::latest_json(empty), SetupError::rejected("размер пакета вне пределов")},
        {testing_support::latest_json(elsewhere), SetupError::rejected("пакет лежит не на этом сервере")},
        {"", SetupError::rejected("200 ответ не разобран: EOF while parsing a value at line 1 column 0")},
    };
    std::vector<std::string> bodies;
    for (const auto& c : cases)
        bodies.push_back(c.body);
    // A fetch uses up one reply, so the bodies must stand in the order of the cases; both loops
    // walk the same array.
    FaultServer fault(config(bodies), ca());
    for (const auto& c : cases) {
        auto result = fetch(fault.origin());
        ASSERT_FALSE(result.has_value()) << c.body;
        EXPECT_EQ(result.error(), c.error) << c.body << " gave " << base::payload_text(result.error());
    }
    EXPECT_FALSE(std::filesystem::exists(m_cache_directory));
    // Ten cases and ten requests also mean that no refusal led to a second try.
    EXPECT_EQ(fault.requests().size(), std::size(cases)) << "no package was asked for";
}

TEST_F(FetchRelease, IdOfSixtyFourLettersIsAccepted)
{
    const auto release = testing_support::signed_release(std::string(64, 'Z'), k_package);
    FaultServer fault(config({testing_support::latest_json(release)}), ca());
    auto fetched = fetch(fault.origin());
    ASSERT_TRUE(fetched.has_value()) << base::payload_text(fetched.error());
    EXPECT_EQ(read_file(fetched.value().package_path), k_package);
}

TEST_F(FetchRelease, ServerRefusalsAreOfflineOrRejected)
{
    FaultServer fault(R"({"routes": {"/v1/updates/latest": [
        {"status": 503, "headers": [["Retry-After", "120"]]},
        {"status": 500, "body": "{\"code\": \"maintenance\"}"},
        {"status": 500, "body": "{\"code\": \"maintenance\"}", "padding": 2097152},
        {"status": 200, "body": "{}", "padding": 2097152}]}})",
                      ca());
    // A repeated request within this fetch would use up the 500 that the next line expects, so the
    // 503 has to end it at once.
    EXPECT_EQ(fetch(fault.origin()).error(), SetupError::offline());
    EXPECT_EQ(fetch(fault.origin()).error(), SetupError::rejected("500 maintenance"));
    // Bodies past the held limit are not read to their end: their code or record counts as unreadable.
    EXPECT_EQ(fetch(fault.origin()).error(), SetupError::rejected("500 "));
    // The padding of 2097152 bytes is twice the limit named in the message, so even a 200 with a
    // well-formed start is refused.
    EXPECT_EQ(fetch(fault.origin()).error(),
              SetupError::rejected("200 ответ не разобран: reply longer than 1048576 bytes"));
}

TEST_F(FetchRelease, CancelBeforehandSendsNothing)
{
    FaultServer fault(config({"{}"}), ca());
    // Raised before the call, so the flag has to be looked at ahead of the first request.
    m_cancel.set();
    EXPECT_EQ(fetch(fault.origin()).error(), SetupError::cancelled());
    EXPECT_TRUE(fault.requests().empty());
}

TEST_F(FetchRelease, CancelWhileTheLatestRequestIsInFlightEndsPromptly)
{
    // The server holds its answer for 30 s, well inside the client's read limit of a minute.
    const auto release = testing_support::signed_release("r-1", k_package);
    FaultServer fault(R"({"routes": {"/v1/updates/latest": [{"status": 200, "silence": 30, "body": )"
                          + quoted(testing_support::latest_json(release)) + "}]}}",
                      ca());
    std::atomic<bool> asked{false};
    remote::Clock::time_point cancelled_at{};
    std::thread canceller([&] {
        // When the poll gives up after 20 s the cancel is still raised, so the fetch ends and the
        // thread can be joined; asked then reports what went wrong.
        asked = testing_support::poll_until([&] { return !fault.requests().empty(); }, 20s);
        cancelled_at = remote::Clock::now();
        m_cancel.set();
    });
    auto result =
        online::fetch_release(*client(fault.origin(), {}, {5000ms, 60000ms}), testing_support::test_public_key(),
                              m_cache_directory, plenty, m_progress, m_cancel);
    // Taken before the join so that waiting for the thread is not measured. cancelled_at is read
    // only after the join, which makes the other thread's write visible.
    const auto ended = remote::Clock::now();
    canceller.join();

    ASSERT_TRUE(asked) << "the latest request never reached the server";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SetupError::cancelled());
    EXPECT_LT(ended - cancelled_at, 3s) << "the cancel is noticed at a tick, not when the server answers";
    EXPECT_FALSE(std::filesystem::exists(m_cache_directory));
    EXPECT_EQ(fault.requests().size(), 1u);
}

TEST_F(FetchRelease, NotEnoughSpaceOrNoCacheFolder)
{
    const auto release = testing_support::signed_release("r-1", k_package);
    FaultServer fault(config({testing_support::latest_json(release)}), ca());
    // The need is three times the package plus 64 MiB: 3000 + 67108864 = 67111864 bytes. Five
    // fewer are offered, so the error carries 5.
    const auto tight = [](const std::string&) -> std::optional<std::uint64_t> { return 3 * 1000 + (64u << 20) - 5; };
    EXPECT_EQ(fetch(fault.origin(), tight).error(), SetupError::space(5));
    // The version is published before the space check, so it is known even though this fetch
    // failed.
    EXPECT_EQ(m_progress.version(), "2.1.0");

    // A regular file where a parent folder is needed makes creating the cache folder fail with
    // ENOTDIR.
    write_file(m_temp / "file", "");
    m_cache_directory = (m_temp / "file/cache").string();
    const auto error = fetch(fault.origin()).error();
    EXPECT_EQ(error.kind(), SetupError::Kind::Io);
    EXPECT_EQ(error.text(), "Not a directory (os error 20)");
}

TEST_F(FetchRelease, OnlyOtherPartFilesAreRemovedAndTheCurrentOneResumes)
{
    const auto release = testing_support::signed_release("r-1", k_package);
    FaultServer fault(config({testing_support::latest_json(release)}), ca());
    // Of the entries laid out here only this one should go: it is a regular file with a name
    // before .part and is not the current release's.
    write_file(std::filesystem::path(m_cache_directory) / "a.part", "old");
    write_file(std::filesystem::path(m_cache_directory) / "b.txt", "keep");
    write_file(std::filesystem::path(m_cache_directory) / ".part", "keep");
    std::filesystem::create_directories(std::filesystem::path(m_cache_directory) / "folder.part");
    // The true first 300 bytes, so the request starts at offset 300 and the other 700 are
    // appended.
    write_file(std::filesystem::path(m_cache_directory) / "r-1.part", k_package.substr(0, 300));

    ASSERT_TRUE(fetch(fault.origin()).has_value());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_cache_directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".part", "b.txt", "folder.part", "r-1.part"}));
    EXPECT_EQ(read_file(std::filesystem::path(m_cache_directory) / "r-1.part"), k_package);
    EXPECT_NE(fault.requests().back().raw.find("\r\nRange: bytes=300-\r\n"), std::string::npos);
}

TEST_F(FetchRelease, ReadErrorInTheCacheFolderIsIgnored)
{
    const std::filesystem::path cache(m_cache_directory);
    write_file(cache / "a.part", "old");
    write_file(cache / "b.txt", "keep");
    struct stat st {};
    ASSERT_EQ(::stat(m_cache_directory.c_str(), &st), 0);
    g_failing_folder = st.st_ino;
    EXPECT_NO_THROW(online::remove_stale_parts(m_cache_directory, (cache / "r-1.part").string()));
    // Put back at once, since a later listing of this folder would fail as well.
    g_failing_folder = 0;
    EXPECT_FALSE(std::filesystem::exists(cache / "a.part"));
    EXPECT_TRUE(std::filesystem::exists(cache / "b.txt"));
}

// Done follows the file on disk about ten times a second, and cancel is noticed at the next tick.
// The ticker's publications are observed as they happen, on the job's own thread.
TEST_F(FetchRelease, TickerPublishesTheFileLengthAndNoticesCancel)
{
    const auto release = testing_support::signed_release("r-1", k_package);
    FaultServer fault(config({testing_support::latest_json(release)}, R"(, "drip": 0.004)"), ca());

    std::vector<std::pair<remote::Clock::time_point, std::uint64_t>> ticks;
    std::size_t cancelled_after = 0; // publications before the cancel
    std::size_t with_bytes = 0;
    const auto observe = [&](remote::Clock::time_point when, std::uint64_t done) {
        EXPECT_EQ(m_progress.done(), done) << "observed after it was published";
        ticks.emplace_back(when, done);
        // Publications of zero bytes are recorded but not counted. With 0, 0, 20, 45, 70 the third
        // one with bytes is the fifth in all, so cancelled_after is 5 and ticks must stay at 5.
        if (done > 0 && ++with_bytes == 3) {
            m_cancel.set();
            cancelled_after = ticks.size();
        }
    };
    auto result = online::fetch_release(*client(fault.origin()), testing_support::test_public_key(), m_cache_directory,
                                        plenty, m_progress, m_cancel, observe);
    const auto ended = remote::Clock::now();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SetupError::cancelled());
    ASSERT_GE(cancelled_after, 3u) << "the download ended before three ticks saw bytes";
    EXPECT_EQ(ticks.size(), cancelled_after) << "the very next tick noticed the cancel";
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i].second, ticks[i - 1].second);
        // 90 ms instead of 100 leaves room for timer jitter.
        EXPECT_GE(ticks[i].first - ticks[i - 1].first, 90ms) << "at most ten updates a second, at tick " << i;
    }
    EXPECT_LE(ended - ticks.back().first, 250ms) << "cancel is noticed at the next tick";
    const std::string kept = read_file(std::filesystem::path(m_cache_directory) / "r-1.part");
    // The file may grow between the last measurement and the end of the download, so it can be
    // longer than the last published value but not shorter.
    EXPECT_GE(kept.size(), ticks.back().second) << "done is never ahead of the file";
    EXPECT_LT(kept.size(), 1000u);
    EXPECT_EQ(kept, k_package.substr(0, kept.size()));
}

} // namespace
