#include "update/stage.h"

#include "update/bundle.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace stage {

namespace {

constexpr std::string_view k_staging_prefix = ".Vantoria.setup-";
constexpr std::string_view k_backup_prefix = ".Vantoria.old-";

bool is_dot_or_dot_dot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int remove_entry_at(int dir_fd, const char* name);

// Empties the folder open as dir_fd; takes ownership of dir_fd. Returns 0 or an errno.
int remove_contents(int dir_fd)
{
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        const int error = errno;
        ::close(dir_fd);
        return error;
    }
    int result = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            result = errno;
            break;
        }
        if (is_dot_or_dot_dot(entry->d_name))
            continue;
        result = remove_entry_at(::dirfd(dir), entry->d_name);
        if (result != 0)
            break;
    }
    ::closedir(dir);
    return result;
}

// Removes name inside dir_fd (AT_FDCWD for a plain path) without following links.
int remove_entry_at(int dir_fd, const char* name)
{
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT)
            return errno;
        return 0;
    }
    // O_NOFOLLOW: a folder swapped for a link after the check is refused, never entered.
    const int child = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0)
        return errno == ENOENT ? 0 : errno;
    if (const int error = remove_contents(child); error != 0)
        return error;
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

base::Result<void, int> remove_dir(const std::string& path)
{
    if (const int error = remove_entry_at(AT_FDCWD, path.c_str()); error != 0)
        return base::fail(error);
    return {};
}

namespace {

// A regular file with at least one byte that can be read (links followed). A power cut can leave
// a file's name with none of its data.
bool readable_and_not_empty(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char byte = 0;
    ssize_t got = 0;
    do
        got = ::read(fd, &byte, 1);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    return got == 1;
}

} // namespace

bool bundle_complete(const std::string& bundle)
{
    struct stat macos {};
    return readable_and_not_empty(bundle::join(bundle, "Contents/Info.plist"))
        && ::stat(bundle::join(bundle, "Contents/MacOS").c_str(), &macos) == 0 && S_ISDIR(macos.st_mode);
}

namespace {

enum class Owners : std::uint8_t {
    Any,      // whatever run left the entry
    NotAlive, // only entries whose process id is no running process other than this one
};

// Whether name (after its prefix) carries the id of a running process other than this one.
bool owned_by_another_live_process(std::string_view pid_text)
{
    if (pid_text.empty() || pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    pid_t pid = 0;
    for (const char digit : pid_text)
        pid = pid * 10 + (digit - '0');
    if (pid <= 0 || pid == ::getpid())
        return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Removes the entries of parent whose names begin with one of prefixes; never fails.
void remove_prefixed(const std::string& parent, std::initializer_list<std::string_view> prefixes, Owners owners)
{
    DIR* dir = ::opendir(parent.empty() ? "." : parent.c_str());
    if (!dir)
        return;
    // Names are compared as bytes: the prefixes are ASCII, so a name with invalid UTF-8 after
    // them still matches, and it is removed under its real bytes.
    for (const dirent* entry = ::readdir(dir); entry; entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        for (const std::string_view prefix : prefixes) {
            if (!starts_with(name, prefix))
                continue;
            if (owners == Owners::Any || !owned_by_another_live_process(name.substr(prefix.size())))
                (void)remove_dir(bundle::join(parent, std::string(name)));
            break;
        }
    }
    ::closedir(dir);
}

} // namespace

void clean_leftovers(const std::string& parent, Backups backups)
{
    if (backups == Backups::Remove)
        remove_prefixed(parent, {k_staging_prefix, k_backup_prefix}, Owners::Any);
    else
        remove_prefixed(parent, {k_staging_prefix}, Owners::Any);
}

void clean_staging_leftovers(const std::string& parent)
{
    remove_prefixed(parent, {k_staging_prefix}, Owners::NotAlive);
}

namespace {

const disk::Calls* g_disk_calls = nullptr;

// "." for the folder of a relative name without one.
std::string folder_or_here(const std::string& parent) { return parent.empty() ? "." : parent; }

struct Backup {
    std::string path;
    timespec changed{}; // when it became a backup (the rename changed it)
};

bool newer(const timespec& a, const timespec& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The ".Vantoria.old-*.app" entries of parent, newest first. Other entries with the prefix are
// leftovers, never backups.
std::vector<Backup> backups_in(const std::string& parent)
{
    std::vector<Backup> found;
    DIR* dir = ::opendir(folder_or_here(parent).c_str());
    if (!dir)
        return found;
    for (const dirent* entry = ::readdir(dir); entry; entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (!starts_with(name, k_backup_prefix) || !name.ends_with(".app"))
            continue;
        Backup backup{bundle::join(parent, std::string(name))};
        struct stat st {};
        if (::lstat(backup.path.c_str(), &st) != 0)
            continue;
#ifdef __APPLE__
        backup.changed = st.st_ctimespec;
#else
        backup.changed = st.st_ctim;
#endif
        found.push_back(std::move(backup));
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), [](const Backup& a, const Backup& b) { return newer(a.changed, b.changed); });
    return found;
}

} // namespace

Backups restore_interrupted_swap(const std::string& target, const BundleCheck& check)
{
    const auto parent = bundle::parent(target);
    if (!parent)
        return Backups::Keep;
    const std::vector<Backup> backups = backups_in(*parent);
    // Checking a bundle can take a while (it reads every file): only done when a backup is there.
    if (backups.empty() || check(target))
        return Backups::Remove;
    const auto good = std::find_if(backups.begin(), backups.end(), [&](const Backup& b) { return check(b.path); });
    if (good == backups.end())
        return Backups::Keep;

    const disk::Calls& disk = disk_calls();
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        const std::string aside = staging_path(*parent);
        (void)remove_dir(aside);
        if (disk.rename(target.c_str(), aside.c_str()) != 0)
            return Backups::Keep;
    } else if (errno != ENOENT) {
        return Backups::Keep;
    }
    if (disk.rename(good->path.c_str(), target.c_str()) != 0)
        return Backups::Keep;
    // The restored name reaches the medium before any other copy is removed.
    if (disk.flush_folder(folder_or_here(*parent).c_str()) != 0)
        return Backups::Keep;
    return Backups::Remove;
}

std::string staging_path(const std::string& parent, pid_t pid)
{
    return bundle::join(parent, std::string(k_staging_prefix) + std::to_string(pid));
}

std::string staging_path(const std::string& parent)
{
    return staging_path(parent, ::getpid());
}

void set_disk_calls(const disk::Calls* calls) { g_disk_calls = calls; }

const disk::Calls& disk_calls() { return g_disk_calls ? *g_disk_calls : disk::system_calls(); }

StagedFlush::StagedFlush(std::string bundle)
    : m_bundle(std::move(bundle)), m_task([this] { return disk_calls().flush_tree(m_bundle.c_str()); })
{
}

namespace {

// The renames of the swap and what follows them; new_bundle is on the medium already.
base::Result<void, base::SetupError> swap_flushed(const std::string& new_bundle, const std::string& target,
                                                  const std::string& parent)
{
    const std::string backup = bundle::join(parent, std::string(k_backup_prefix) + std::to_string(::getpid()) + ".app");
    const disk::Calls& disk = disk_calls();
    struct stat st {};
    const bool target_exists = ::stat(target.c_str(), &st) == 0;
    if (target_exists) {
        if (const int error = disk.rename(target.c_str(), backup.c_str()); error != 0)
            return base::fail(base::os_error(error));
    }
    if (const int error = disk.rename(new_bundle.c_str(), target.c_str()); error != 0) {
        // When this fails too, the backup holds the only old bundle: the next run's
        // restore_interrupted_swap puts it back.
        if (target_exists)
            (void)disk.rename(backup.c_str(), target.c_str());
        return base::fail(base::os_error(error));
    }
    // Until the renames are on the medium a power cut may bring back the old names: the backup
    // may then be the only copy, and it stays.
    if (const int error = disk.flush_folder(folder_or_here(parent).c_str()); error != 0)
        return base::fail(base::os_error(error));
    (void)remove_dir(backup);
    return {};
}

} // namespace

base::Result<void, base::SetupError> swap_into_place(StagedFlush& flushed, const std::string& target)
{
    const auto parent = bundle::parent(target);
    if (!parent)
        return base::fail(base::SetupError::io(k_no_parent_text));
    // The new bundle's data and folders are on the medium before a name points at it: a power cut
    // after the renames must not leave a target of empty files.
    if (const int error = flushed.wait(); error != 0)
        return base::fail(base::os_error(error));
    return swap_flushed(flushed.bundle(), target, *parent);
}

base::Result<void, base::SetupError> swap_into_place(const std::string& new_bundle, const std::string& target)
{
    const auto parent = bundle::parent(target);
    if (!parent)
        return base::fail(base::SetupError::io(k_no_parent_text));
    if (const int error = disk_calls().flush_tree(new_bundle.c_str()); error != 0)
        return base::fail(base::os_error(error));
    return swap_flushed(new_bundle, target, *parent);
}

} // namespace stage
