#include "update/stage.h"

#include "update/bundle.h"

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

bool bundle_complete(const std::string& bundle)
{
    struct stat info {};
    struct stat macos {};
    return ::stat(bundle::join(bundle, "Contents/Info.plist").c_str(), &info) == 0 && S_ISREG(info.st_mode)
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

void clean_leftovers(const std::string& parent)
{
    remove_prefixed(parent, {k_staging_prefix, k_backup_prefix}, Owners::Any);
}

void clean_staging_leftovers(const std::string& parent)
{
    remove_prefixed(parent, {k_staging_prefix}, Owners::NotAlive);
}

void restore_interrupted_swap(const std::string& target)
{
    struct stat st {};
    const auto parent = bundle::parent(target);
    if (!parent || ::lstat(target.c_str(), &st) == 0 || errno != ENOENT)
        return;
    DIR* dir = ::opendir(parent->empty() ? "." : parent->c_str());
    if (!dir)
        return;
    std::string newest;
    timespec newest_time{};
    for (const dirent* entry = ::readdir(dir); entry; entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (!starts_with(name, k_backup_prefix) || !name.ends_with(".app"))
            continue;
        const std::string path = bundle::join(*parent, std::string(name));
        struct stat backup {};
        if (::lstat(path.c_str(), &backup) != 0)
            continue;
#ifdef __APPLE__
        const timespec changed = backup.st_ctimespec; // the rename that made it a backup
#else
        const timespec changed = backup.st_ctim;
#endif
        if (newest.empty() || changed.tv_sec > newest_time.tv_sec
            || (changed.tv_sec == newest_time.tv_sec && changed.tv_nsec > newest_time.tv_nsec)) {
            newest = path;
            newest_time = changed;
        }
    }
    ::closedir(dir);
    if (!newest.empty())
        (void)std::rename(newest.c_str(), target.c_str());
}

std::string staging_path(const std::string& parent, pid_t pid)
{
    return bundle::join(parent, std::string(k_staging_prefix) + std::to_string(pid));
}

std::string staging_path(const std::string& parent)
{
    return staging_path(parent, ::getpid());
}

namespace {

int system_rename(const char* from, const char* to) { return std::rename(from, to) == 0 ? 0 : errno; }

RenameCall g_swap_rename = &system_rename;

} // namespace

void set_swap_rename(RenameCall rename) { g_swap_rename = rename ? rename : &system_rename; }

base::Result<void, base::SetupError> swap_into_place(const std::string& new_bundle, const std::string& target)
{
    const auto parent = bundle::parent(target);
    if (!parent)
        return base::fail(base::SetupError::io(k_no_parent_text));
    const std::string backup = bundle::join(*parent, std::string(k_backup_prefix) + std::to_string(::getpid()) + ".app");

    struct stat st {};
    const bool target_exists = ::stat(target.c_str(), &st) == 0;
    if (target_exists) {
        if (const int error = g_swap_rename(target.c_str(), backup.c_str()); error != 0)
            return base::fail(base::os_error(error));
    }
    if (const int error = g_swap_rename(new_bundle.c_str(), target.c_str()); error != 0) {
        // When this fails too, the backup holds the only old bundle: the next run's
        // restore_interrupted_swap puts it back.
        if (target_exists)
            (void)g_swap_rename(backup.c_str(), target.c_str());
        return base::fail(base::os_error(error));
    }
    (void)remove_dir(backup);
    return {};
}

} // namespace stage
