// ditto -x -k ZIP DIR: unpacks a ZIP archive into DIR (created when missing).
//
// Every name stays inside DIR: absolute names, ".." components and writes through symbolic
// links are refused, and a symbolic link is kept only when its target stays inside DIR (a
// relative target whose ".." components all come first and climb no higher than DIR).
// Permissions are kept without the setuid and setgid bits. Any refusal or damage ends the run
// with a message on standard error and exit status 1; what was written before stays.

#include "standins/end_with_parent.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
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

int copy_data(archive* in, archive* out, const char* name)
{
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return 0;
        if (r != ARCHIVE_OK)
            return fail(std::string(name) + ": " + archive_error_string(in));
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
            return fail(std::string(name) + ": " + archive_error_string(out));
    }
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
    // Opened before changing into the destination, so a relative ZIP path still works.
    if (archive_read_open_filename(in.get(), g_zip.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail(archive_error_string(in.get()));

    std::string made;
    for (const auto part : split(destination)) {
        made += (made.empty() && destination.front() != '/') ? "" : "/";
        made += part;
        if (::mkdir(made.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(destination + ": " + std::strerror(errno));
    }
    if (::chdir(destination.c_str()) != 0)
        return fail(destination + ": " + std::strerror(errno));

    std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
    archive_write_disk_set_options(out.get(),
                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS
                                       | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_PERM
                                       | ARCHIVE_EXTRACT_TIME);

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
        archive_entry_set_perm(entry, archive_entry_perm(entry) & ~static_cast<mode_t>(S_ISUID | S_ISGID));

        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return fail(name + ": " + archive_error_string(out.get()));
        if (type == AE_IFREG) {
            if (const int status = copy_data(in.get(), out.get(), name.c_str()); status != 0)
                return status;
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return fail(name + ": " + archive_error_string(out.get()));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return fail(archive_error_string(out.get()));
    return 0;
}
