/*
 * Seals bundles and checks those seals. Writing and checking both start from read_contents, where
 * a Walker lists the tree without following links and hash_files adds the file digests on several
 * threads, giving one map from path to digest. Writing renders that map as text, deepest nested
 * bundle first, and puts the digest of each new inner seal back into the map before the seals
 * around it are rendered. Checking parses the stored text into the same kind of map and compares
 * the two in both directions. A nested bundle's share of the map is cut out by path prefix, so one
 * walk serves every level.
 */
#include "standins/seal.h"

#include "base/setup_error.h"
#include "update/manifest.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace seal {

namespace {

// parse compares the first line with this whole text, so changing it makes seals already written
// fail as an unknown format.
constexpr const char* k_header = "vantoria-seal 1";

// A link is hashed by its target text, so a file holding just that text has the same digest. The
// kind tells the two apart, and compare checks both.
struct Entry {
    char kind = 'f'; // 'f' file, 'l' symbolic link
    std::string digest;
};

// Path relative to the bundle -> entry.
using Listing = std::map<std::string, Entry>;

// What one walk of a bundle's Contents finds.
struct Contents {
    Listing listing;
    std::vector<std::string> nested; // nested bundles, relative to the bundle
};

struct MdDeleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A file to hash: its folder (an index into the walk's folders), its name there, and its path in
// the listing.
struct File {
    // An index, not a path, so FileHasher can tell with one integer comparison whether the folder
    // it holds open is the right one.
    std::size_t folder;
    std::string name;
    std::string path;
};

// Opens a file to be read, never through a link. Reading it does not touch its access time where
// the system allows that (the owner's files): a checker that dirties every inode it reads makes
// the next flush of the file system write them all.
int open_to_read(int folder, const char* name)
{
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
#ifdef O_NOATIME
    const int fd = ::openat(folder, name, flags | O_NOATIME);
    // Linux refuses O_NOATIME with EPERM when the caller does not own the file, and only that case
    // is worth a second try. Other errors, such as ENOENT or the one O_NOFOLLOW gives for a link,
    // go back at once with errno intact.
    if (fd >= 0 || errno != EPERM)
        return fd;
#endif
    return ::openat(folder, name, flags);
}

// Hashes files on one thread with one buffer and one digest context.
class FileHasher {
public:
    // The digest algorithm is borrowed from hash_files, which joins its threads before releasing
    // it. The buffer holds 1 << 18 = 262144 bytes and is reused for each file of the thread.
    explicit FileHasher(const EVP_MD* md) : m_md(md), m_context(EVP_MD_CTX_new()), m_buffer(1 << 18) {}

    // m_folder is a plain descriptor closed by the destructor, so a copy would close the same
    // number twice, perhaps after another thread had been given it.
    FileHasher(const FileHasher&) = delete;
    FileHasher& operator=(const FileHasher&) = delete;
    ~FileHasher()
    {
        if (m_folder >= 0)
            ::close(m_folder);
    }

    // Lower-case hex SHA-256 of the file, or the errno of the failed open or read. The file's folder
    // stays open for the next file, which is most often in the same one: a file is opened by its
    // name there, not through its whole path.
    base::Result<std::string, int> digest(const std::string& bundle, const std::vector<std::string>& folders,
                                          const File& file)
    {
        // m_folder_index counts only while m_folder is open. After a failed open m_folder is -1,
        // so the next file tries its folder again, even when it is the same one.
        if (m_folder < 0 || file.folder != m_folder_index) {
            if (m_folder >= 0)
                ::close(m_folder);
            m_folder_index = file.folder;
            m_folder = ::open((bundle + "/" + folders[file.folder]).c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (m_folder < 0)
                return base::fail(errno);
        }
        const char* name = file.name.c_str();
        const int fd = open_to_read(m_folder, name);
        if (fd < 0)
            return base::fail(errno);
        // Starts the reused context afresh, which also drops whatever a file that failed halfway
        // left in it.
        EVP_DigestInit_ex2(m_context.get(), m_md, nullptr);
        int error = 0;
        for (;;) {
            const ssize_t n = ::read(fd, m_buffer.data(), m_buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // The errno is saved before close, which may overwrite it. A read of 0 bytes is
                // the normal end of the file and leaves error at 0.
                error = n < 0 ? errno : 0;
                break;
            }
            EVP_DigestUpdate(m_context.get(), m_buffer.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (error != 0)
            return base::fail(error);
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(m_context.get(), bytes, &size);
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        // Two digits a byte, high half first: 0xa7 gives digits[10] and digits[7], "a7". The 32
        // bytes of SHA-256 become 64 characters, the length and lower case that parse insists on.
        for (unsigned int i = 0; i < size; ++i) {
            hex += digits[bytes[i] >> 4];
            hex += digits[bytes[i] & 15];
        }
        return hex;
    }

private:
    const EVP_MD* m_md;
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> m_context;
    std::vector<unsigned char> m_buffer;
    std::size_t m_folder_index = 0;
    int m_folder = -1;
};

// A seal has one entry a line, so a line feed in a name would split its entry. The backslash is
// doubled to keep the text reversible: otherwise a name holding a backslash and an "n" would read
// back as a line feed.
std::string escape(const std::string& path)
{
    std::string out;
    for (const char c : path) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Inverse of escape. A backslash at the very end, or before anything but a backslash or "n",
// cannot come from escape and gives nullopt, which parse reports as damage.
std::optional<std::string> unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            return std::nullopt;
        if (text[i] == '\\')
            out += '\\';
        else if (text[i] == 'n')
            out += '\n';
        else
            return std::nullopt;
    }
    return out;
}

// Looks at the last dot only and folds just A to Z, so the locale plays no part: "Foo.APP" counts,
// while ".app" does not, since its only dot is the first character.
bool has_bundle_extension(std::string_view name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return ext == "app" || ext == "appex" || ext == "bundle" || ext == "framework" || ext == "plugin" || ext == "xpc";
}

// Uses lstat, so a link that points to a folder is not taken for one.
bool is_directory(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class Walker {
public:
    explicit Walker(std::string bundle) : m_bundle(std::move(bundle)) {}

    // Lists bundle/Contents: links with their digests, files to hash later (by folder), nested
    // bundles.
    base::Result<void, std::string> walk()
    {
        const int fd = ::open((m_bundle + "/Contents").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return base::fail("cannot list Contents: " + base::os_error_text(errno));
        return walk(fd, "Contents");
    }

    Contents contents;
    std::vector<File> files;          // those of one folder one after another
    std::vector<std::string> folders; // paths relative to the bundle

private:
    // Lists the folder open as fd (closed here) whose path is relative; only the folders above
    // it stay open meanwhile.
    base::Result<void, std::string> walk(int fd, const std::string& relative)
    {
        // Taken before any recursion adds more folders, so it stays the index of this folder for
        // all files listed below.
        const std::size_t index = folders.size();
        folders.push_back(relative);
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            // close may change errno, so it is saved first. When fdopendir fails the descriptor
            // still belongs to this function and must be closed here; after success closedir does
            // it.
            const int error = errno;
            ::close(fd);
            return base::fail("cannot list " + relative + ": " + base::os_error_text(error));
        }
        fd = ::dirfd(dir);
        // Subfolders wait until the listing loop is over. That keeps the files of one folder
        // together in files, which lets FileHasher reuse its open folder.
        std::vector<std::string> subfolders;
        std::string failure;
        for (const dirent* entry = ::readdir(dir); entry && failure.empty(); entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            const std::string child = relative + "/" + std::string(name);
            unsigned char type = entry->d_type;
            // Some file systems do not give the type in the directory entry, so the inode is asked
            // instead. If that fails, st is still all zeros, the type stays DT_UNKNOWN, and the
            // last branch below keeps the failure already set.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    failure = "cannot read " + child + ": " + base::os_error_text(errno);
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                subfolders.emplace_back(name);
            } else if (type == DT_REG) {
                // child is relative to the outermost bundle, so only that bundle's own seal is
                // left out, as it cannot contain its own digest. Seals of nested bundles are
                // listed like other files, which is how the outer seal covers them.
                if (child != k_seal_path)
                    files.push_back({index, std::string(name), child});
            } else if (type == DT_LNK) {
                char target[4096];
                // readlinkat does not end the text with a zero byte, so the length n marks where
                // it stops.
                const ssize_t n = ::readlinkat(fd, entry->d_name, target, sizeof target);
                if (n < 0)
                    failure = "cannot read " + child + ": " + base::os_error_text(errno);
                else
                    contents.listing[child] = {'l', manifest::sha256_hex(std::string_view(target, static_cast<std::size_t>(n)))};
            } else if (failure.empty()) {
                // Sockets, pipes and devices end the whole walk with an error, since a seal has no
                // kind for them.
                failure = "not a file, folder or link: " + child;
            }
        }
        for (const auto& name : subfolders) {
            if (!failure.empty())
                break;
            const std::string folder = relative + "/" + name;
            // O_NOFOLLOW: a folder swapped for a link since it was listed is refused, never entered.
            const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                failure = "cannot list " + folder + ": " + base::os_error_text(errno);
                break;
            }
            struct stat st {};
            // Must come before the recursive walk, which takes over child and closes it. The
            // extension alone is not enough: without a real Contents folder inside, the folder is
            // sealed as ordinary content of the bundle around it.
            if (has_bundle_extension(name) && ::fstatat(child, "Contents", &st, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISDIR(st.st_mode))
                contents.nested.push_back(folder);
            if (auto walked = walk(child, folder); !walked.has_value())
                failure = std::move(walked).error();
        }
        ::closedir(dir);
        if (!failure.empty())
            return base::fail(std::move(failure));
        return {};
    }

    std::string m_bundle;
};

// Hashes the files on as many threads as the machine has cores (at most eight).
base::Result<void, std::string> hash_files(const std::string& bundle, const std::vector<std::string>& folders,
                                           const std::vector<File>& files, Listing& listing)
{
    std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    // One slot a file, sized up front, so threads write to different elements and the vectors
    // never grow under them. An error of 0 means the digest is valid.
    std::vector<std::string> digests(files.size());
    std::vector<int> errors(files.size(), 0);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        FileHasher hasher(md.get());
        // The atomic counter hands each index to exactly one thread, so no lock is needed. Threads
        // take the next file when they finish one, which keeps a few large files from holding up
        // the rest.
        for (std::size_t i = next++; i < files.size(); i = next++) {
            auto digest = hasher.digest(bundle, folders, files[i]);
            if (digest.has_value())
                digests[i] = std::move(digest.value());
            else
                errors[i] = digest.error();
        }
    };
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound. The
    // calling thread works too: 16 cores clamp to 8 threads, so seven helpers start. With 64 files
    // or fewer none do.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads && files.size() > 64; ++t)
        helpers.emplace_back(work);
    work();
    for (auto& helper : helpers)
        helper.join();
    // Runs after the joins, so the map is touched by one thread only. Going by index reports the
    // first failed file in walk order, whichever thread met its error first.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (errors[i] != 0)
            return base::fail("cannot read " + files[i].path + ": " + base::os_error_text(errors[i]));
        listing[files[i].path] = {'f', std::move(digests[i])};
    }
    return {};
}

// Every file and link below bundle/Contents except the seal, links never followed, and the
// nested bundles, deepest first.
base::Result<Contents, std::string> read_contents(const std::string& bundle)
{
    if (!is_directory(bundle + "/Contents"))
        return base::fail(std::string("not a bundle: Contents is missing"));
    Walker walker(bundle);
    if (auto walked = walker.walk(); !walked.has_value())
        return base::fail(std::move(walked).error());
    if (auto hashed = hash_files(bundle, walker.folders, walker.files, walker.contents.listing); !hashed.has_value())
        return base::fail(std::move(hashed).error());
    // Depth is the number of slashes: "Contents/A.app" has 1 and "Contents/A.app/Contents/B.xpc"
    // has 3, so B.xpc comes first. The walk adds a bundle before those inside it, and write needs
    // the reverse.
    auto& nested = walker.contents.nested;
    const auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
    std::stable_sort(nested.begin(), nested.end(), [&](const auto& a, const auto& b) { return depth(a) > depth(b); });
    // A member of a local object is not moved on return by itself; without std::move the whole
    // listing would be copied.
    return std::move(walker.contents);
}

// The part of an outer listing that a nested bundle's own seal covers, relative to it.
Listing nested_listing(const Listing& outer, const std::string& nested)
{
    const std::string prefix = nested + "/Contents/";
    Listing inner;
    // The map is sorted, so the keys with this prefix stand side by side, starting at lower_bound.
    // For nested "Contents/A.app" (14 characters) the key "Contents/A.app/Contents/x" is cut at 15
    // and becomes "Contents/x". The nested bundle's own seal is skipped, as the walk skips the
    // outer one.
    for (auto it = outer.lower_bound(prefix); it != outer.end() && it->first.starts_with(prefix); ++it) {
        std::string relative = it->first.substr(nested.size() + 1);
        if (relative != k_seal_path)
            inner.emplace(std::move(relative), it->second);
    }
    return inner;
}

std::string render(const Listing& listing)
{
    std::string out = std::string(k_header) + "\n";
    for (const auto& [path, entry] : listing)
        out += std::string(1, entry.kind) + " " + entry.digest + " " + escape(path) + "\n";
    return out;
}

base::Result<Listing, std::string> parse(std::string_view text)
{
    const auto first = text.find('\n');
    if (first == std::string_view::npos || text.substr(0, first) != k_header)
        return base::fail(std::string("seal damaged: unknown format"));
    text.remove_prefix(first + 1);
    Listing listing;
    for (int number = 2; !text.empty(); ++number) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Kind at 0, space at 1, 64 hex digits at 2 to 65, space at 66, path from 67. More than 67
        // characters means the path is not empty, and checking the size first keeps the indexing
        // in range.
        const bool shaped = line.size() > 67 && (line[0] == 'f' || line[0] == 'l') && line[1] == ' ' && line[66] == ' '
            && std::all_of(line.begin() + 2, line.begin() + 66, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
        const auto path = shaped ? unescape(line.substr(67)) : std::optional<std::string>();
        // A path listed twice is damage as well: a map would otherwise quietly keep just one of
        // its two digests.
        if (!path || listing.count(*path))
            return base::fail("seal damaged at line " + std::to_string(number));
        listing[*path] = {line[0], std::string(line.substr(2, 64))};
    }
    return listing;
}

// nullopt means the file could not be opened. An empty file gives an empty string, which parse
// then rejects for its missing header.
std::optional<std::string> read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

base::Result<void, std::string> write_text(const std::string& bundle, const std::string& text)
{
    const std::string folder = bundle + "/Contents/_CodeSignature";
    // Creates just the last folder, so Contents must exist already; read_contents has checked that
    // for the outer bundle and the walk for nested ones. EEXIST is the usual case when sealing
    // again.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return base::fail(bundle + ": " + base::os_error_text(errno));
    std::ofstream out(bundle + "/" + k_seal_path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the stream is tested only afterwards; a full disk may not
    // show before that.
    out.close();
    if (!out)
        return base::fail(bundle + ": cannot write " + k_seal_path);
    return {};
}

// Problems of one bundle against its own seal.
std::vector<std::string> compare(const std::string& bundle, const Listing& actual)
{
    // A seal that is missing, unreadable or damaged is returned as the single problem, since there
    // is then no list to hold the files against. lstat makes a link in the seal's place count as
    // no seal.
    struct stat st {};
    if (::lstat((bundle + "/" + k_seal_path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {std::string("not sealed: ") + k_seal_path + " is missing"};
    const auto text = read_text(bundle + "/" + k_seal_path);
    if (!text)
        return {std::string("cannot read ") + k_seal_path};
    auto sealed = parse(*text);
    if (!sealed.has_value())
        return {sealed.error()};

    std::vector<std::string> problems;
    for (const auto& [path, entry] : sealed.value()) {
        const auto found = actual.find(path);
        if (found == actual.end())
            problems.push_back("sealed file missing: " + path);
        else if (found->second.kind != entry.kind || found->second.digest != entry.digest)
            problems.push_back("sealed file changed: " + path);
    }
    // The loop above starts from the seal and cannot see files added since, so this one goes
    // through the files found.
    for (const auto& [path, entry] : actual) {
        if (!sealed.value().count(path))
            problems.push_back("file not in the seal: " + path);
    }
    return problems;
}

} // namespace

// Goes through read_contents, so it hashes all files as well. A bundle that cannot be read gives
// an empty list, just like one without nested bundles.
std::vector<std::string> nested_bundles(const std::string& bundle)
{
    auto contents = read_contents(bundle);
    return contents.has_value() ? contents.value().nested : std::vector<std::string>{};
}

base::Result<void, std::string> write(const std::string& bundle)
{
    // One reading of the tree: each nested seal is made from the outer listing, innermost first,
    // and its own digest enters the listing before the seals around it are made.
    auto contents = read_contents(bundle);
    if (!contents.has_value())
        return base::fail(bundle + ": " + contents.error());
    Listing& listing = contents.value().listing;
    for (const auto& nested : contents.value().nested) {
        const std::string text = render(nested_listing(listing, nested));
        // The first failure ends the run: deeper seals are already on disk by then, while the
        // seals around them have not been rewritten.
        if (auto written = write_text(bundle + "/" + nested, text); !written.has_value())
            return written;
        // Replaces the digest of the old seal that the walk found, or adds the entry if there was
        // none. Hashing the text in memory saves reading the file back.
        listing[nested + "/" + k_seal_path] = {'f', manifest::sha256_hex(text)};
    }
    return write_text(bundle, render(listing));
}

// Shallow still notices changes inside nested bundles, because the outer seal lists their files
// too. Deep also holds each nested bundle against its own seal, so one changed file can be
// reported at several levels, the inner ones prefixed with the nested path.
std::vector<std::string> verify(const std::string& bundle, Depth depth)
{
    const auto contents = read_contents(bundle);
    if (!contents.has_value())
        return {contents.error()};
    const Listing& listing = contents.value().listing;
    std::vector<std::string> problems = compare(bundle, listing);
    if (depth == Depth::Deep) {
        for (const auto& nested : contents.value().nested) {
            for (const auto& problem : compare(bundle + "/" + nested, nested_listing(listing, nested)))
                problems.push_back(nested + ": " + problem);
        }
    }
    return problems;
}

} // namespace seal
