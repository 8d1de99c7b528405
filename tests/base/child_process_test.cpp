/*
 * Runs real /bin/sh children and checks what the caller gets back: both output streams, how the
 * child ended and the signal mask it started with. Raw runs go through sh(); the checked and
 * first-line variants are called directly, because their error text or empty result is what gets
 * compared. The mask test reads /proc, so it needs Linux.
 */
#include "base/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>

namespace {

// The tests use /bin/sh as a convenient child; the product never runs a shell.
base::ProcessOutput sh(const std::string& script)
{
    auto run = base::run_process("/bin/sh", {"-c", script});
    EXPECT_TRUE(run.has_value());
    // ASSERT macros need a void function, so a failed start is recorded by EXPECT and the test
    // goes on with a default result instead of reading a missing one.
    return run.has_value() ? run.value() : base::ProcessOutput{};
}

TEST(ChildProcess, CollectsBothStreamsInFullWithoutDeadlock)
{
    // Far more than a pipe holds, interleaved on both streams.
    const auto run = sh("i=0; while [ $i -lt 40 ]; do head -c 20000 /dev/zero; head -c 30000 /dev/zero >&2; "
                        "i=$((i+1)); done; exit 3");
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 3);
    // 40 rounds of 20,000 and 30,000 bytes.
    EXPECT_EQ(run.out.size(), 800000u);
    EXPECT_EQ(run.err.size(), 1200000u);
}

TEST(ChildProcess, StandardInputIsEmptyAndSignalsAreReported)
{
    const auto reader = sh("cat; echo done");
    EXPECT_TRUE(reader.succeeded());
    EXPECT_EQ(reader.out, "done\n");

    // $$ is the shell itself, so the direct child dies; status then holds the signal number, not
    // an exit code.
    const auto killed = sh("kill -9 $$");
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.status, 9);
    EXPECT_FALSE(killed.succeeded());
}

TEST(ChildProcess, ChildrenStartWithNoSignalBlocked)
{
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    // A child inherits the mask of the thread that starts it, even through exec. If it were not
    // cleared on the way, SigBlk would end in 4002: bit 1 for SIGINT (2) and bit 14 for SIGTERM
    // (15).
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const auto run = sh("grep SigBlk /proc/self/status");
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(run.out, "SigBlk:\t0000000000000000\n");
}

TEST(ChildProcess, CheckedRunTexts)
{
    EXPECT_TRUE(base::run_checked("/bin/sh", {"-c", "echo ignored; echo noise >&2; exit 0"}).has_value());

    auto missing = base::run_checked("/nonexistent/ditto", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    // Standard error trimmed (Unicode white space too), invalid UTF-8 replaced, stdout dropped.
    auto failed = base::run_checked("/bin/sh", {"-c", "echo out; printf ' \\302\\240bad \\377 name\\n\\n' >&2; exit 1"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "\"/bin/sh\": bad \xEF\xBF\xBD name");
}

TEST(ChildProcess, FirstLineRun)
{
    struct Case {
        const char* script;
        std::optional<std::string> expected;
    };
    // A blank first line gives nothing; the search does not move on to the second.
    const Case cases[] = {
        {"echo 13.0", "13.0"},
        {"printf '  13.0.1 \\r\\nsecond\\n'", "13.0.1"},
        {"printf 'no line feed'", "no line feed"},
        {"printf '\\nsecond\\n'", std::nullopt},
        {"printf '   \\n'", std::nullopt},
        {"printf ''", std::nullopt},
        {"printf '13\\377\\n'", std::nullopt},      // not UTF-8
        {"echo 13.0; exit 1", std::nullopt},        // failed
        {"echo 13.0; kill -9 $$", std::nullopt},    // killed
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::run_first_line("/bin/sh", {"-c", c.script}), c.expected) << c.script;
    EXPECT_EQ(base::run_first_line("/nonexistent/sw_vers", {"-productVersion"}), std::nullopt);
}

} // namespace
