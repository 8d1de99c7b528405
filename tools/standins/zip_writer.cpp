/*
 * Builds a ZIP file through libarchive, one entry at a time. A Writer from create owns the archive
 * handle; the add methods then append entries in call order, each writing a header and, for files,
 * the bytes after it, and close finishes the archive. add_tree collects and sorts the paths of a
 * folder before passing each to the method for its type. Failures come back as text naming the
 * entry or path, except from close, which returns libarchive's message alone.
 */
#include "standins/zip_writer.h"

#include "base/setup_error.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace zip {

namespace {

struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryDeleter>;

// An mtime of 0 stands for "not given" and is replaced by a fixed time, so such entries do not
// depend on the clock. Only add_disk_file passes a real one; folders, links and files from memory
// get the fixed time.
Entry make_entry(const std::string& name, mode_t type, mode_t perm, time_t mtime = 0)
{
    Entry entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), type);
    archive_entry_set_perm(entry.get(), perm);
    archive_entry_set_mtime(entry.get(), mtime ? mtime : 1700000000, 0);
    return entry;
}

} // namespace

// archive_write_free also closes an archive still open, but the result is dropped here, so callers
// must use close to learn whether the end was written.
void Writer::Deleter::operator()(archive* a) const
{
    archive_write_free(a);
}

base::Result<Writer, std::string> Writer::create(const std::string& path)
{
    // The Writer owns the handle from the start, so the error return below frees it too. The
    // message is copied into the result before that happens.
    Writer writer(archive_write_new());
    archive* a = writer.m_archive.get();
    if (archive_write_set_format_zip(a) != ARCHIVE_OK || archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
        return base::fail(path + ": " + archive_error_string(a));
    return writer;
}

base::Result<void, std::string> Writer::add_file(const std::string& name, const std::string& bytes, mode_t perm)
{
    archive* a = m_archive.get();
    Entry entry = make_entry(name, AE_IFREG, perm);
    // The header carries the size, so it must be set before archive_write_header.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
        return base::fail(name + ": " + archive_error_string(a));
    // archive_write_data returns a byte count or a negative error, hence the test against 0 and
    // not ARCHIVE_OK. An empty file is complete with its header.
    if (!bytes.empty() && archive_write_data(a, bytes.data(), bytes.size()) < 0)
        return base::fail(name + ": " + archive_error_string(a));
    return {};
}

base::Result<void, std::string> Writer::add_directory(const std::string& name, mode_t perm)
{
    archive* a = m_archive.get();
    Entry entry = make_entry(name, AE_IFDIR, perm);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
        return base::fail(name + ": " + archive_error_string(a));
    return {};
}

base::Result<void, std::string> Writer::add_symlink(const std::string& name, const std::string& target)
{
    archive* a = m_archive.get();
    Entry entry = make_entry(name, AE_IFLNK, 0777);
    // The target is part of the entry, stored as given and not checked to exist, so no data
    // follows the header.
    archive_entry_set_symlink(entry.get(), target.c_str());
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
        return base::fail(name + ": " + archive_error_string(a));
    return {};
}

base::Result<void, std::string> Writer::add_disk_file(const std::string& path, const std::string& name, mode_t perm, time_t mtime)
{
    // add_tree has already seen a regular file here; if a link has taken its place since, the open
    // fails and the link is not followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return base::fail(path + ": " + base::os_error_text(errno));
    struct stat st {};
    ::fstat(fd, &st);
    archive* a = m_archive.get();
    Entry entry = make_entry(name, AE_IFREG, perm, mtime);
    archive_entry_set_size(entry.get(), st.st_size);
    // Errors are collected and not returned at once, so every way out of the copying below passes
    // the single close of fd.
    std::string error;
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
        error = name + ": " + archive_error_string(a);
    } else {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = path + ": " + base::os_error_text(errno);
                break;
            }
            if (n == 0)
                break;
            if (archive_write_data(a, buffer.data(), static_cast<std::size_t>(n)) < 0) {
                error = name + ": " + archive_error_string(a);
                break;
            }
        }
    }
    ::close(fd);
    if (!error.empty())
        return base::fail(std::move(error));
    return {};
}

base::Result<void, std::string> Writer::add_tree(const std::string& folder, const std::string& name_in_archive)
{
    // Sorted, so the same tree always gives the same archive order.
    std::vector<fs::path> paths{fs::path(folder)};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end; it.increment(ec))
        paths.push_back(it->path());
    // An error while listing ends the loop early and is caught here, before any entry has been
    // added.
    if (ec)
        return base::fail(folder + ": " + base::os_error_text(ec.value()));
    std::sort(paths.begin() + 1, paths.end());

    for (const auto& path : paths) {
        const std::string relative = path.lexically_relative(folder).generic_string();
        // With name_in_archive "X.app", the folder itself has the relative path "." and becomes
        // "X.app", while "Contents/a" below it becomes "X.app/Contents/a".
        const std::string name = relative == "." ? name_in_archive : name_in_archive + "/" + relative;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return base::fail(path.string() + ": " + base::os_error_text(errno));
        // Drops the type bits, which make_entry receives separately: 0100755 becomes 0755.
        const mode_t perm = st.st_mode & 07777;
        base::Result<void, std::string> added;
        if (S_ISDIR(st.st_mode)) {
            added = add_directory(name, perm);
        } else if (S_ISLNK(st.st_mode)) {
            const fs::path target = fs::read_symlink(path, ec);
            if (ec)
                return base::fail(path.string() + ": " + base::os_error_text(ec.value()));
            added = add_symlink(name, target.string());
        } else if (S_ISREG(st.st_mode)) {
            added = add_disk_file(path.string(), name, perm, st.st_mtime);
        } else {
            return base::fail(path.string() + ": not a file, folder or link");
        }
        if (!added.has_value())
            return added;
    }
    return {};
}

// Buffered data and the central directory go out here, so a write error may show up only now. No
// entry can be added afterwards.
base::Result<void, std::string> Writer::close()
{
    archive* a = m_archive.get();
    if (archive_write_close(a) != ARCHIVE_OK)
        return base::fail(std::string(archive_error_string(a)));
    return {};
}

} // namespace zip
