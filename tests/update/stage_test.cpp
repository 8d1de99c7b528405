/*
 * Exercises the installer's file steps on real temporary folders: deleting trees, judging whether
 * a bundle is complete, clearing leftovers, restoring after a cut-short run, and swapping a staged
 * bundle into place. Bundles carry a small marker file, so after a step the tests read back which
 * copy ended up at the target. Process ids tie the cases together, since staging and backup names
 * contain one; the cleaning tests fork children to get ids of ended runs. Rename failures and
 * disk-call logs come from helper objects that act while they are in scope. Where a restore and a
 * clean-up are combined, the restore runs first and its result decides whether backups may go.
 */
#include "update/stage.h"

#include "support/bounded_wait.h"
#include "support/failing_renames.h"
#include "support/recording_disk.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <csignal>
#include <functional>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Carries the id of the calling process, so it matches the backup of a swap made by this same
// process. Backups of earlier runs are written out in the tests with fixed numbers such as 17.
std::string backup_name()
{
    return ".Vantoria.old-" + std::to_string(::getpid()) + ".app";
}

// A bundle that passes stage::bundle_complete, marked with which (Contents/Resources/which).
void make_complete(const fs::path& bundle, const std::string& which)
{
    // The plist has to be non-empty, because a zero-length one makes the bundle count as
    // incomplete. Writing the file under MacOS also brings that folder into being, which the
    // completeness check needs too.
    write_file(bundle / "Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n");
    write_file(bundle / "Contents/MacOS/Vantoria", "#!/bin/sh\n");
    write_file(bundle / "Contents/Resources/which", which);
}

// What a power cut leaves of a bundle whose data never reached the disk: every file empty.
void make_emptied(const fs::path& bundle, const std::string& which)
{
    // Starts from a complete bundle and then truncates its regular files, so the folder structure
    // stays intact and the bundle fails on the empty plist alone. The marker keeps its text,
    // otherwise a test could not tell which bundle it is looking at.
    make_complete(bundle, which);
    for (const auto& entry : fs::recursive_directory_iterator(bundle))
        if (entry.is_regular_file() && entry.path().filename() != "which")
            fs::resize_file(entry.path(), 0);
}

// Uses lstat, so for a link it is the link's own change time, not that of what it points to. A
// missing path throws and so ends the test, rather than handing back a zero time that would
// compare as very old.
timespec changed(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("no " + path.string());
    return st.st_ctim;
}

// Renames path away and back until its change time satisfies wanted (a rename sets it to now).
void rename_until(const fs::path& path, const std::function<bool(const timespec&)>& wanted, const std::string& what)
{
    // A sibling name keeps both renames within one folder and so on one file system. Change times
    // cannot be set to a chosen value the way modification times can, hence the waiting for the
    // clock.
    const fs::path away = path.string() + ".away";
    testing_support::await(
        [&] {
            // Each attempt ends with the entry back under its own name before the time is read, so
            // wanted may look at the folder as the test laid it out.
            fs::rename(path, away);
            fs::rename(away, path);
            return wanted(changed(path));
        },
        std::chrono::seconds(10), what);
}

TEST(Stage, RemoveDirNeverFollowsLinks)
{
    TempDir dir;
    write_file(dir / "outside/keep.txt", "keep");
    write_file(dir / "tree/a/b/file", "x");
    fs::create_directory_symlink(dir / "outside", dir / "tree/a/to-outside");
    fs::create_symlink(dir / "outside/keep.txt", dir / "tree/file-link");

    // The tree holds a link to a folder at depth and a link to a file at the top. Both must be
    // unlinked as entries; descending through the first would delete outside/keep.txt.
    ASSERT_TRUE(stage::remove_dir((dir / "tree").string()).has_value());
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(read_file(dir / "outside/keep.txt"), "keep");

    // A link given as the path is removed itself; a missing path is success.
    fs::create_directory_symlink(dir / "outside", dir / "link");
    ASSERT_TRUE(stage::remove_dir((dir / "link").string()).has_value());
    // symlink_status looks at the link itself. A plain status call would follow it and describe
    // the outside folder instead.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "link")));
    EXPECT_TRUE(fs::exists(dir / "outside/keep.txt"));
    EXPECT_TRUE(stage::remove_dir((dir / "missing").string()).has_value());
}

TEST(Stage, RemoveDirReportsOtherErrors)
{
    TempDir dir;
    write_file(dir / "file", "x");
    // A path below a regular file gives ENOTDIR, not ENOENT. That separates a real error from the
    // missing path that counts as success.
    auto removed = stage::remove_dir((dir / "file/child").string());
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), ENOTDIR);
}

TEST(Stage, BundleComplete)
{
    TempDir dir;
    const auto b = dir / "B.app";
    // From here one bundle is changed step by step, and each check depends on the state left by
    // the previous ones. The first check sees no bundle at all.
    EXPECT_FALSE(stage::bundle_complete(b.string()));
    write_file(b / "Contents/Info.plist", "<plist/>");
    EXPECT_FALSE(stage::bundle_complete(b.string())); // no MacOS folder
    write_file(b / "Contents/MacOS", "a file, not a folder");
    EXPECT_FALSE(stage::bundle_complete(b.string()));
    fs::remove(b / "Contents/MacOS");
    fs::create_directory(dir / "real-macos");
    fs::create_directory_symlink(dir / "real-macos", b / "Contents/MacOS"); // links are followed
    EXPECT_TRUE(stage::bundle_complete(b.string()));
    fs::resize_file(b / "Contents/Info.plist", 0); // what a power cut leaves of an unflushed file
    EXPECT_FALSE(stage::bundle_complete(b.string()));
    fs::remove(b / "Contents/Info.plist");
    // A dangling link in place of the plist: the entry exists, but following it leads nowhere, so
    // the bundle is incomplete.
    fs::create_directory_symlink(dir / "missing", b / "Contents/Info.plist");
    EXPECT_FALSE(stage::bundle_complete(b.string()));
    fs::remove(b / "Contents/Info.plist");
    // A folder under the plist's name must not pass either, even where its reported size is not
    // zero.
    fs::create_directory(b / "Contents/Info.plist");
    EXPECT_FALSE(stage::bundle_complete(b.string()));
}

TEST(Stage, CleanLeftoversRemovesOnlyOurHiddenNames)
{
    TempDir dir;
    // The fixtures mix names to be cleaned with near misses: .Vantoria.setup lacks the dash and
    // number, and .vantoria-probe-17 has another prefix. The linked .Vantoria.setup-18 checks that
    // cleaning takes the link and spares outside/keep.
    write_file(dir / ".Vantoria.setup-17/Vantoria.app/Contents/Info.plist", "");
    write_file(dir / ".Vantoria.old-17.app/Contents/Info.plist", "");
    write_file(dir / ".Vantoria.old-\xFF", "not UTF-8 after the prefix");
    write_file(dir / "outside/keep", "");
    fs::create_directory_symlink(dir / "outside", dir / ".Vantoria.setup-18");
    write_file(dir / "Vantoria.app/Contents/Info.plist", "");
    write_file(dir / ".Vantoria.setup", "");
    write_file(dir / ".vantoria-probe-17", "");
    const auto left = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            names.insert(entry.path().filename().string());
        return names;
    };

    // At the end of a run only staging folders go, and not that of a run still going: a backup
    // may hold the only old bundle.
    const pid_t ended = ::fork();
    // _exit leaves the child without running destructors, so it cannot delete the parent's
    // temporary folder. The waitpid after it reaps the child; until then a zombie would still
    // answer a liveness probe and look like a running process.
    if (ended == 0)
        ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const auto staging_of = [](pid_t pid) { return ".Vantoria.setup-" + std::to_string(pid); };
    // Three kinds of owner: this process, whose own staging goes although it is alive; its parent,
    // still running, whose staging stays; and the reaped child, whose staging goes. Nothing is
    // asserted yet about ids 17 and 18, since on some machine they may belong to live processes.
    for (const pid_t pid : {::getpid(), ::getppid(), ended})
        write_file(dir / staging_of(pid) / "Vantoria.app/Contents/Info.plist", "");
    stage::clean_staging_leftovers(dir.str());
    auto after = left();
    EXPECT_FALSE(after.count(staging_of(::getpid())));
    EXPECT_FALSE(after.count(staging_of(ended)));
    EXPECT_TRUE(after.count(staging_of(::getppid())));
    EXPECT_TRUE(after.count(".Vantoria.old-17.app") && after.count(".Vantoria.old-\xFF"));
    // At the start of a run, backups stay while one may be the best copy left.
    stage::clean_leftovers(dir.str(), stage::Backups::Keep);
    // The parent's staging folder is absent from the expected set, so this call removes staging
    // even of a live process, which the end-of-run call had spared.
    EXPECT_EQ(left(), (std::set<std::string>{"outside", "Vantoria.app", ".Vantoria.setup", ".vantoria-probe-17",
                                             ".Vantoria.old-17.app", ".Vantoria.old-\xFF"}));
    stage::clean_leftovers(dir.str(), stage::Backups::Remove);
    // With Remove, the prefix alone is enough for a backup name to go: the entry ending in the
    // byte FF has no .app suffix and is not valid UTF-8.
    EXPECT_EQ(left(), (std::set<std::string>{"outside", "Vantoria.app", ".Vantoria.setup", ".vantoria-probe-17"}));
    EXPECT_TRUE(fs::exists(dir / "outside/keep"));

    stage::clean_leftovers((dir / "missing").string(), stage::Backups::Remove); // never fails
}

// A run of another user: its id answers "not permitted" to a liveness probe, and that means it
// runs. The probe has to come from an unprivileged process, so the clean runs in a child that
// drops to nobody; the staging folder carries the id of this (root's) process.
TEST(Stage, StagingOfARunWeMayNotSignalStays)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to start a process of another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TempDir dir;
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const auto staging_of = [](pid_t pid) { return ".Vantoria.setup-" + std::to_string(pid); };
    for (const pid_t pid : {::getpid(), ended})
        write_file(dir / staging_of(pid) / "Vantoria.app/Contents/Info.plist", "");
    // Handing the entries to nobody gives the child the right to delete them. A folder that
    // survives then does so because its owner was judged alive, not because deletion was refused.
    // lchown changes links themselves.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // The iterator does not yield the top folder, and removing an entry needs write permission on
    // the folder that holds it.
    ASSERT_EQ(::chown(dir.str().c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    const pid_t cleaner = ::fork();
    if (cleaner == 0) {
        // Groups are dropped before the user id, because after setuid the process no longer has
        // the privilege to change them. The exit codes 2 and 3 tell a failed drop from a failed
        // premise.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(2);
        // Confirms the premise: signal 0 sends nothing but checks permission, and it must be
        // refused with EPERM. If the parent could be signalled, the test would pass without
        // covering the case.
        if (::kill(::getppid(), 0) == 0 || errno != EPERM)
            ::_exit(3);
        stage::clean_staging_leftovers(dir.str());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(cleaner, &status, 0), cleaner);
    // The message prints the raw wait status, so an exit code of 2 appears as 512 and 3 as 768.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cleaning child failed: " << status;
    EXPECT_TRUE(fs::exists(dir / staging_of(::getpid()))) << "a run of another user was taken for ended";
    // Shows that the child was able to delete here, which gives the surviving folder above its
    // meaning.
    EXPECT_FALSE(fs::exists(dir / staging_of(ended)));
}

TEST(Stage, StartOfRunKeepsTheOnlyGoodCopy)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir)> lay_out; // what a cut-short run left in dir
        std::optional<std::string> target;               // which bundle is the target afterwards
        std::set<std::string> left;                       // names in dir after the clean-up
    };
    const Case cases[] = {
        {"cut between the renames",
         [](const fs::path& dir) {
             // No target exists, and both the backup and the staged bundle are complete. The old
             // one goes back; the staged one is never promoted and is cleared with its folder.
             make_complete(dir / ".Vantoria.old-17.app", "old");
             make_complete(dir / ".Vantoria.setup-17/Vantoria.app", "new");
         },
         "old", {"Vantoria.app"}},
        {"power cut before the new bundle's data was on the disk",
         [](const fs::path& dir) {
             // The target exists but its plist has zero bytes, so it counts as incomplete and
             // gives way to the complete backup.
             make_complete(dir / ".Vantoria.old-17.app", "old");
             make_emptied(dir / "Vantoria.app", "new");
         },
         "old", {"Vantoria.app"}},
        {"cut before the backup was removed",
         [](const fs::path& dir) {
             // A complete target wins over a complete backup, which is then free to be removed.
             make_complete(dir / ".Vantoria.old-17.app", "old");
             make_complete(dir / "Vantoria.app", "new");
         },
         "new", {"Vantoria.app"}},
        {"no good copy anywhere: nothing moves, nothing goes",
         [](const fs::path& dir) {
             // With neither copy complete, the restore has to answer so that the clean-up keeps
             // the backup. The target still reads "new" because emptying spares the marker.
             make_emptied(dir / ".Vantoria.old-17.app", "old");
             make_emptied(dir / "Vantoria.app", "new");
         },
         "new", {"Vantoria.app", ".Vantoria.old-17.app"}},
        {"a newer entry with the prefix that is no backup",
         [](const fs::path& dir) {
             // The second entry lacks the .app suffix. It is made newer on purpose: picking by
             // prefix and time alone would choose it over the real backup.
             make_complete(dir / ".Vantoria.old-17.app", "old");
             make_complete(dir / ".Vantoria.old-18", "not a backup");
             rename_until(dir / ".Vantoria.old-18",
                          [&](const timespec& t) {
                              // Compares seconds first and nanoseconds on a tie: 101 s + 2 ns is
                              // later than 100 s + 900 ns, although 2 is less than 900.
                              const timespec backup = changed(dir / ".Vantoria.old-17.app");
                              return t.tv_sec > backup.tv_sec || (t.tv_sec == backup.tv_sec && t.tv_nsec > backup.tv_nsec);
                          },
                          "a later change time than the backup's");
         },
         "old", {"Vantoria.app"}},
        // Names and nanoseconds disagree with the order the backups were made in.
        {"backups seconds apart: the newest goes back",
         [](const fs::path& dir) {
             // The number 5 sorts after 3, yet 3 is the newest. With change times such as 100.9 s
             // for 5 and 101.2 s for 3, comparing names or the fractions alone would restore
             // "older".
             make_complete(dir / ".Vantoria.old-5.app", "older");
             make_complete(dir / ".Vantoria.old-3.app", "newest");
             const timespec older = changed(dir / ".Vantoria.old-5.app");
             rename_until(dir / ".Vantoria.old-3.app",
                          [&](const timespec& t) { return t.tv_sec > older.tv_sec && t.tv_nsec < older.tv_nsec; },
                          "a change time a second later with fewer nanoseconds");
         },
         "newest", {"Vantoria.app"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        c.lay_out(dir.path());
        const auto target = (dir / "Vantoria.app").string();
        // The restore must come before the clean-up, and its result is passed on: cleaning first
        // with Remove would delete the backup that was to go back.
        const auto backups = stage::restore_interrupted_swap(target, &stage::bundle_complete);
        stage::clean_leftovers(dir.str(), backups);
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            left.insert(entry.path().filename().string());
        EXPECT_EQ(left, c.left) << c.what;
        EXPECT_EQ(read_file(dir / "Vantoria.app/Contents/Resources/which"), c.target.value_or("")) << c.what;
    }
}

TEST(Stage, StagingPathCarriesThePid)
{
    // An explicit id is used as given, and without one the current process's id is taken. The
    // trailing slash in the second call must not produce a double slash.
    EXPECT_EQ(stage::staging_path("/Applications", 17), "/Applications/.Vantoria.setup-17");
    EXPECT_EQ(stage::staging_path("/Applications/"), "/Applications/.Vantoria.setup-" + std::to_string(::getpid()));
}

TEST(Stage, SwapFirstInstallationMakesNoBackup)
{
    TempDir dir;
    write_file(dir / "staging/Vantoria.app/new", "new");
    ASSERT_TRUE(stage::swap_into_place((dir / "staging/Vantoria.app").string(), (dir / "Vantoria.app").string()).has_value());
    EXPECT_EQ(read_file(dir / "Vantoria.app/new"), "new");
    // The bundle is moved, not copied, so its staged path is gone while the staging folder itself
    // remains.
    EXPECT_FALSE(fs::exists(dir / "staging/Vantoria.app"));
    EXPECT_FALSE(fs::exists(dir / backup_name()));
}

TEST(Stage, SwapReplacesAndRemovesTheBackup)
{
    TempDir dir;
    write_file(dir / "Vantoria.app/old", "old");
    write_file(dir / "staging/Vantoria.app/new", "new");
    ASSERT_TRUE(stage::swap_into_place((dir / "staging/Vantoria.app").string(), (dir / "Vantoria.app").string()).has_value());
    EXPECT_EQ(read_file(dir / "Vantoria.app/new"), "new");
    EXPECT_FALSE(fs::exists(dir / "Vantoria.app/old"));
    // Counting the entries catches a leftover backup under whatever name, not just the expected
    // one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2); // target, staging
}

TEST(Stage, SwapFailureRestoresTheOldBundle)
{
    TempDir dir;
    write_file(dir / "Vantoria.app/old", "old");
    // The new bundle is missing, so moving it into place fails after the target moved aside.
    auto swapped = stage::swap_into_place((dir / "staging/Vantoria.app").string(), (dir / "Vantoria.app").string());
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error(), base::SetupError::io("No such file or directory (os error 2)"));
    EXPECT_EQ(read_file(dir / "Vantoria.app/old"), "old");
    EXPECT_FALSE(fs::exists(dir / backup_name()));

    // Without an old bundle the target stays missing.
    fs::remove_all(dir / "Vantoria.app");
    EXPECT_FALSE(stage::swap_into_place((dir / "missing.app").string(), (dir / "Vantoria.app").string()).has_value());
    EXPECT_FALSE(fs::exists(dir / "Vantoria.app"));
}

TEST(Stage, SwapWhoseFirstRenameFailsChangesNothing)
{
    TempDir dir;
    write_file(dir / "Vantoria.app/old", "old");
    write_file(dir / "staging/Vantoria.app/new", "new");
    // The key is the zero-based number of the rename call and the value the errno it fails with,
    // so here the very first rename, moving the old bundle aside, is refused.
    testing_support::FailingRenames renames{{0, EACCES}};
    auto swapped = stage::swap_into_place((dir / "staging/Vantoria.app").string(), (dir / "Vantoria.app").string());
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error(), base::SetupError::io("Permission denied (os error 13)"));
    EXPECT_EQ(renames.calls().size(), 1u) << "the new bundle is not moved once the old one could not be";
    EXPECT_EQ(read_file(dir / "Vantoria.app/old"), "old");
    EXPECT_EQ(read_file(dir / "staging/Vantoria.app/new"), "new");
    EXPECT_FALSE(fs::exists(dir / backup_name()));
}

TEST(Stage, SwapAndRollbackBothFailingKeepTheBackupForTheNextRun)
{
    TempDir dir;
    const auto target = dir / "Vantoria.app";
    // A complete bundle is needed here, unlike in the neighbouring tests: the restore at the end
    // accepts the backup only if it passes bundle_complete.
    make_complete(target, "old");
    write_file(dir / "staging/Vantoria.app/new", "new");
    {
        // The new bundle cannot move in (EIO), and the old one cannot move back (EACCES).
        testing_support::FailingRenames renames{{1, EIO}, {2, EACCES}};
        auto swapped = stage::swap_into_place((dir / "staging/Vantoria.app").string(), target.string());
        ASSERT_FALSE(swapped.has_value());
        EXPECT_EQ(swapped.error(), base::SetupError::io("Input/output error (os error 5)"))
            << "the error is the move-in's, not the rollback's";
        // Failed calls are recorded too. In order: target aside to the backup, staged bundle to
        // the target (call 1, EIO), backup to the target (call 2, EACCES). The failing object ends
        // with this block, so the later restore can rename normally.
        const std::vector<std::pair<std::string, std::string>> expected{
            {target.string(), (dir / backup_name()).string()},
            {(dir / "staging/Vantoria.app").string(), target.string()},
            {(dir / backup_name()).string(), target.string()},
        };
        EXPECT_EQ(renames.calls(), expected);
    }
    // The backup is the only copy of the old bundle and stays.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(read_file(dir / backup_name() / "Contents/Resources/which"), "old");

    // The next run, as it starts: the backup goes back before leftovers are removed.
    stage::clean_leftovers(dir.str(), stage::restore_interrupted_swap(target.string(), &stage::bundle_complete));
    EXPECT_EQ(read_file(target / "Contents/Resources/which"), "old");
    EXPECT_FALSE(fs::exists(dir / backup_name()));
}

TEST(Stage, SwapIsOnTheMediumBeforeTheBackupGoes)
{
    struct Case {
        const char* what;
        const char* failing; // the kind of disk call that fails with EIO, if any
        // Expected calls, with paths relative to the temporary folder, which itself is ".". The
        // mark [watched present] means the backup existed when the call was made; the rename that
        // creates it therefore has no mark. Its presence at flush_folder proves that the backup is
        // removed only afterwards.
        std::vector<std::string> log;
        const char* target;     // which bundle is the target afterwards
        bool backup_left;
    };
    const std::string backup = backup_name();
    // The two failures end differently. A failed tree flush stops before any rename, leaving the
    // old bundle in place. A failed folder flush comes after both renames: the swap reports an
    // error, yet the target is already new and the backup stays beside it.
    const Case cases[] = {
        {"in order", nullptr,
         {"flush_tree staging/Vantoria.app", "rename Vantoria.app " + backup,
          "rename staging/Vantoria.app Vantoria.app [watched present]", "flush_folder . [watched present]"},
         "new", false},
        {"new bundle not flushed: nothing moves", "flush_tree", {"flush_tree staging/Vantoria.app"}, "old", false},
        {"renames not flushed: the backup stays", "flush_folder",
         {"flush_tree staging/Vantoria.app", "rename Vantoria.app " + backup,
          "rename staging/Vantoria.app Vantoria.app [watched present]", "flush_folder . [watched present]"},
         "new", true},
    };
    // The same whether the swap flushes the new bundle itself or waits for a flush started early.
    for (const bool started_early : {false, true}) {
        for (const Case& c : cases) {
            const std::string what = std::string(c.what) + (started_early ? ", flush started early" : "");
            TempDir dir;
            make_complete(dir / "Vantoria.app", "old");
            make_complete(dir / "staging/Vantoria.app", "new");
            // Created after the fixtures, so that writing them is not logged, and before the early
            // flush, so that its disk calls are recorded. Being declared first, it also outlives
            // the flush object.
            testing_support::RecordingDisk disk(dir.str(), (dir / backup).string());
            if (c.failing)
                disk.fail(c.failing, EIO);
            const std::string staged = (dir / "staging/Vantoria.app").string();
            const std::string target = (dir / "Vantoria.app").string();
            std::optional<stage::StagedFlush> flushing;
            if (started_early)
                flushing.emplace(staged);
            // Both overloads must give the same log and result; the first takes the running flush,
            // the second the staged path.
            const auto swapped = flushing ? stage::swap_into_place(*flushing, target) : stage::swap_into_place(staged, target);
            EXPECT_EQ(swapped.has_value(), c.failing == nullptr) << what;
            if (c.failing) {
                EXPECT_EQ(swapped.error(), base::SetupError::io("Input/output error (os error 5)")) << what;
            }
            EXPECT_EQ(disk.log(), c.log) << what;
            EXPECT_EQ(read_file(dir / "Vantoria.app/Contents/Resources/which"), c.target) << what;
            EXPECT_EQ(fs::exists(dir / backup), c.backup_left) << what;
        }
    }
}

TEST(Stage, SwapMovesALinkedTargetAsideItself)
{
    TempDir dir;
    write_file(dir / "elsewhere/Vantoria.app/old", "old");
    fs::create_directory(dir / "Applications");
    fs::create_directory_symlink(dir / "elsewhere/Vantoria.app", dir / "Applications/Vantoria.app");
    write_file(dir / "Applications/staging/Vantoria.app/new", "new");

    ASSERT_TRUE(stage::swap_into_place((dir / "Applications/staging/Vantoria.app").string(),
                                       (dir / "Applications/Vantoria.app").string())
                    .has_value());
    // The target is now a real folder, so the new bundle replaced the link rather than being
    // written through it.
    EXPECT_FALSE(fs::is_symlink(dir / "Applications/Vantoria.app"));
    EXPECT_EQ(read_file(dir / "Applications/Vantoria.app/new"), "new");
    // The link was renamed and removed, never followed: the bundle it pointed to is intact.
    EXPECT_EQ(read_file(dir / "elsewhere/Vantoria.app/old"), "old");
    // Checks the link's own status, so a backup link would be noticed even if it were dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "Applications" / backup_name())));
}

TEST(Stage, SwapWithoutParentFolder)
{
    // The root has no parent folder to hold a backup. The staged path is not created by this test,
    // and the expected error is the one about the folder, not an errno text for a missing file.
    auto swapped = stage::swap_into_place("/tmp/new.app", "/");
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error(), base::SetupError::io("нет папки для Vantoria"));
}

} // namespace
