// ditto -x -k ZIP DIR: unpacks a ZIP archive into DIR (created when missing).
//
// Every name stays inside DIR: absolute names, ".." components and writes through symbolic
// links are refused, and a symbolic link is kept only when its target stays inside DIR (a
// relative target whose ".." components all come first and climb no higher than DIR).
// Permissions are kept without the setuid and setgid bits. Any refusal or damage ends the run
// with a message on standard error and exit status 1; what was written before stays.
//
// Nothing is ever written through a link: every folder is opened by name inside its parent with
// O_NOFOLLOW, starting at DIR, and every entry is made by name inside its folder. A file costs
// five system calls this way (create, write, mode, times, close), where checking each of its
// path's components again costs some twenty; on a release of 30,000 files that is most of the
// unpacking time.

#include "standins/end_with_parent.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string g_zip; // named in every message

int fail(const std::string& message)
{
    std::fprintf(stderr, "ditto: %s: %s\n", g_zip.c_str(), message.c_str());
    return 1;
}

std::vector<std::string_view> split(std::string_view path)
{
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// Why name may not be written inside the destination, or "".
std::string refuse_name(std::string_view name)
{
    if (name.empty())
        return "empty name";
    if (name.front() == '/')
        return "absolute name refused";
    for (const auto part : split(name)) {
        if (part == "..")
            return "name leaves the destination";
    }
    return {};
}

// A link at name (already known to stay inside) pointing at target: does it stay inside?
bool link_stays_inside(std::string_view name, std::string_view target)
{
    if (target.empty() || target.front() == '/')
        return false;
    const auto parts = split(name);
    std::size_t depth = parts.empty() ? 0 : parts.size() - 1; // folders above the link
    bool descended = false;
    for (const auto part : split(target)) {
        if (part != "..") {
            descended = true;
            continue;
        }
        // ".." after a name could climb out of a folder reached through another link.
        if (descended || depth == 0)
            return false;
        --depth;
    }
    return true;
}

bool use_utf8_names()
{
    std::setlocale(LC_ALL, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0)
        return true;
    return std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
}

int usage()
{
    std::fputs("usage: ditto -x -k ZIP DIR\n", stderr);
    return 1;
}

// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// The entry's access and modification times, for futimens and utimensat.
struct Times {
    timespec values[2];
};

Times times_of(archive_entry* entry)
{
    const timespec modified{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    const timespec accessed = archive_entry_atime_is_set(entry)
        ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)}
        : modified;
    return {{accessed, modified}};
}

// The folder tree below the destination, written without following a link.
class Destination {
public:
    explicit Destination(Fd root) : m_root(std::move(root)) {}

    // The folder named by parts (made when missing, as with mkdir -p), open; -1 with the reason in
    // why on failure. The last folder opened stays open: an archive lists a folder's files together.
    int folder(const std::vector<std::string_view>& parts, std::string& why)
    {
        std::string key;
        for (const auto part : parts)
            key.append(part).push_back('/');
        if (m_current.get() >= 0 && key == m_current_key)
            return m_current.get();
        Fd opened = open_folder(parts, why);
        if (opened.get() < 0)
            return -1;
        m_current = std::move(opened);
        m_current_key = std::move(key);
        return m_current.get();
    }

    // A folder entry: made when missing; its mode and times are set at the end, once nothing more
    // is written inside it.
    bool folder_entry(const std::vector<std::string_view>& parts, mode_t mode, const Times& times, std::string& why)
    {
        if (folder(parts, why) < 0)
            return false;
        m_fixups.push_back({std::vector<std::string>(parts.begin(), parts.end()), mode, times});
        return true;
    }

    // Sets the folders' modes and times, deepest first.
    bool finish(std::string& why)
    {
        m_current.reset();
        m_current_key.clear();
        std::stable_sort(m_fixups.begin(), m_fixups.end(),
                         [](const Fixup& a, const Fixup& b) { return a.parts.size() > b.parts.size(); });
        for (const Fixup& fixup : m_fixups) {
            const std::vector<std::string_view> parts(fixup.parts.begin(), fixup.parts.end());
            Fd fd = open_folder(parts, why);
            if (fd.get() < 0)
                return false;
            if (::fchmod(fd.get(), fixup.mode) != 0 || ::futimens(fd.get(), fixup.times.values) != 0) {
                why = std::strerror(errno);
                return false;
            }
        }
        return true;
    }

private:
    struct Fixup {
        std::vector<std::string> parts;
        mode_t mode;
        Times times;
    };

public:
    // The folder named by parts, opened on its own (made when missing); the kept one stays.
    Fd open_folder(const std::vector<std::string_view>& parts, std::string& why)
    {
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Fd fd(::dup(m_root.get()));
        for (const auto part : parts) {
            const std::string name(part);
            int next = ::openat(fd.get(), name.c_str(), flags);
            if (next < 0 && errno == ENOENT) {
                if (::mkdirat(fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                    why = std::strerror(errno);
                    return Fd();
                }
                next = ::openat(fd.get(), name.c_str(), flags);
            }
            if (next < 0) {
                why = errno == ELOOP || errno == ENOTDIR ? "a folder of the name is a link or a file" : std::strerror(errno);
                return Fd();
            }
            fd.reset(next);
        }
        return fd;
    }

private:
    Fd m_root;
    Fd m_current;
    std::string m_current_key;
    std::vector<Fixup> m_fixups;
};

// Makes the entry's leaf inside folder with make, replacing an earlier entry of the same name
// that is not a folder (as a later entry of an archive replaces an earlier one).
template <typename Make>
int replacing(int folder, const char* leaf, Make make)
{
    int result = make();
    if (result < 0 && errno == EEXIST) {
        struct stat st {};
        if (::fstatat(folder, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (::unlinkat(folder, leaf, 0) != 0)
            return -1;
        result = make();
    }
    return result;
}

// Writes the entry's data to fd at the offsets the archive gives.
bool copy_data(archive* in, int fd, std::string& why)
{
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return true;
        if (r != ARCHIVE_OK) {
            why = archive_error_string(in);
            return false;
        }
        const char* bytes = static_cast<const char*>(block);
        while (size > 0) {
            const ssize_t n = ::pwrite(fd, bytes, size, offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                why = std::strerror(errno);
                return false;
            }
            bytes += n;
            size -= static_cast<std::size_t>(n);
            offset += n;
        }
    }
}

// Writes one checked entry below the destination; false with the reason in why.
bool write_entry(archive* in, archive_entry* entry, const std::string& name, Destination& destination, std::string& why)
{
    std::vector<std::string_view> parts = split(name);
    if (parts.empty())
        return true; // the destination itself
    const mode_t type = archive_entry_filetype(entry);
    const mode_t mode = archive_entry_perm(entry) & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    const Times times = times_of(entry);
    if (type == AE_IFDIR)
        return destination.folder_entry(parts, mode, times, why);

    const std::string leaf(parts.back());
    parts.pop_back();
    const int folder = destination.folder(parts, why);
    if (folder < 0)
        return false;
    const auto failed = [&why] {
        why = std::strerror(errno);
        return false;
    };

    if (const char* hard = archive_entry_hardlink(entry)) {
        std::vector<std::string_view> source = split(hard);
        if (source.empty()) {
            why = "link to the destination itself";
            return false;
        }
        const std::string source_leaf(source.back());
        source.pop_back();
        const Fd source_folder = destination.open_folder(source, why);
        if (source_folder.get() < 0)
            return false;
        const auto link = [&] { return ::linkat(source_folder.get(), source_leaf.c_str(), folder, leaf.c_str(), 0); };
        return replacing(folder, leaf.c_str(), link) == 0 || failed();
    }

    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (replacing(folder, leaf.c_str(), [&] { return ::symlinkat(target, folder, leaf.c_str()); }) != 0)
            return failed();
        return ::utimensat(folder, leaf.c_str(), times.values, AT_SYMLINK_NOFOLLOW) == 0 || failed();
    }

    // A regular file, the owner's alone until its data, mode and times are in.
    Fd fd(replacing(folder, leaf.c_str(), [&] {
        return ::openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (fd.get() < 0)
        return failed();
    if (!copy_data(in, fd.get(), why))
        return false;
    if (::fchmod(fd.get(), mode) != 0 || ::futimens(fd.get(), times.values) != 0)
        return failed();
    return ::close(fd.release()) == 0 || failed();
}

} // namespace

int main(int argc, char** argv)
{
    standins::end_with_parent();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 4 || args[0] != "-x" || args[1] != "-k")
        return usage();
    g_zip = args[2];
    const std::string& destination = args[3];
    if (!use_utf8_names())
        return fail("no UTF-8 locale for the names");

    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    archive_read_support_format_zip(in.get());
        if (archive_read_open_filename(in.get(), g_zip.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail(archive_error_string(in.get()));

    std::string made;
    for (const auto part : split(destination)) {
        made += (made.empty() && destination.front() != '/') ? "" : "/";
        made += part;
        if (::mkdir(made.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(destination + ": " + std::strerror(errno));
    }
    Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0)
        return fail(destination + ": " + std::strerror(errno));
    Destination out(std::move(root));

    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK)
            return fail(archive_error_string(in.get()));
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        if (auto why = refuse_name(name); !why.empty())
            return fail(name + ": " + why);

        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(name, target))
                return fail(name + ": link target leaves the destination: " + (target ? target : ""));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return fail(name + ": not a file, folder or link");
        }
        if (const char* hard = archive_entry_hardlink(entry)) {
            if (auto why = refuse_name(hard); !why.empty())
                return fail(name + ": link to " + hard + ": " + why);
        }
        if (std::string why; !write_entry(in.get(), entry, name, out, why))
            return fail(name + ": " + why);
    }
    if (std::string why; !out.finish(why))
        return fail(destination + ": " + why);
    return 0;
}
