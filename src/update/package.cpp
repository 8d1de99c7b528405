/*
 * Unpacks a release package with external tools and accepts the result only if it holds one
 * complete, signed bundle. unpack clears and fills the staging folder, finds the single top-level
 * candidate, reports its path to the caller's callback and passes it to check_bundle, which can
 * also be used alone on an existing bundle. needs_newer_os is a separate question, answered by
 * comparing two version texts through parse_version. The tool paths come in as a Tools value, and
 * the only state carried between steps is what lies on disk.
 */
#include "update/package.h"

#include "base/child_process.h"
#include "base/encoding.h"
#include "base/setup_error.h"
#include "update/bundle.h"
#include "update/stage.h"

#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace package {

namespace {

#ifndef __APPLE__
// The folder of the running executable, or "" when the system cannot tell.
std::string executable_folder()
{
    std::error_code ec;
    // /proc/self/exe is the Linux link to the running program, so the result does not depend on
    // the current folder or on how the program was started.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}
#endif

// mkdir -p with mode 0777 reduced by the umask.
base::Result<void, int> create_folders(const std::string& path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec)
        return base::fail(ec.value());
    return {};
}

// The comparison is case-sensitive: "a.app" counts, "a.APP" does not.
bool is_candidate(const std::string& name)
{
    constexpr std::string_view ext = ".app";
    // The last "." must not be the first character: ".app" alone is not a bundle.
    return name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
}

// Selects by name alone, so plain files and links with the extension are counted too; unpack looks
// at the type afterwards.
base::Result<std::vector<std::string>, int> top_level_candidates(const std::string& staging)
{
    DIR* dir = ::opendir(staging.c_str());
    if (!dir)
        return base::fail(errno);
    std::vector<std::string> found;
    for (const dirent* entry = ::readdir(dir); entry; entry = ::readdir(dir)) {
        const std::string name(entry->d_name);
        if (is_candidate(name))
            found.push_back(bundle::join(staging, name));
    }
    ::closedir(dir);
    return found;
}

constexpr std::string_view k_incomplete_text = "бандл в пакете неполный";

// Contents/MacOS/<CFBundleExecutable> is a regular file with at least one byte (links followed).
bool has_executable(const std::string& bundle, const Tools& tools)
{
    const auto name = base::run_first_line(
        tools.plutil, {"-extract", "CFBundleExecutable", "raw", "-o", "-", bundle::join(bundle, "Contents/Info.plist")});
    // The name comes from the bundle and becomes part of a path. Refusing ".", ".." and any slash
    // keeps the lookup directly inside Contents/MacOS.
    if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos)
        return false;
    struct stat st {};
    return ::stat(bundle::join(bundle, "Contents/MacOS/" + *name).c_str(), &st) == 0 && S_ISREG(st.st_mode)
        && st.st_size > 0;
}

// A lone "+" is refused, since nothing is left after the sign.
std::optional<std::uint32_t> parse_part(std::string_view part)
{
    if (!part.empty() && part.front() == '+')
        part.remove_prefix(1);
    if (part.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : part) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps value within 32 bits before the next multiplication, so
        // the 64-bit sum cannot overflow however long the text is. "4294967295" passes and
        // "4294967296" does not.
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace

Tools Tools::in(const std::string& folder)
{
    // Filled by position, so the order must match the members of Tools.
    return {bundle::join(folder, "ditto"), bundle::join(folder, "codesign"), bundle::join(folder, "plutil"),
            bundle::join(folder, "sw_vers")};
}

Tools Tools::system()
{
#ifdef __APPLE__
    return in("/usr/bin");
#else
    return in(bundle::join(executable_folder(), "../libexec/vantoria-setup"));
#endif
}

base::Result<std::string, std::string> unpack(const std::string& package, const std::string& staging, const Tools& tools,
                                              const Unpacked& unpacked)
{
    // Leftovers from an earlier run must go first, or an old bundle would be counted among the
    // candidates.
    if (auto removed = stage::remove_dir(staging); !removed.has_value())
        return base::fail(base::os_error_text(removed.error()));
    if (auto created = create_folders(staging); !created.has_value())
        return base::fail(base::os_error_text(created.error()));
    // This local result hides the callback of the same name, but only within this if statement;
    // the later call reaches the parameter.
    if (auto unpacked = base::run_checked(tools.ditto, {"-x", "-k", package, staging}); !unpacked.has_value())
        return base::fail(std::move(unpacked).error());

    auto candidates = top_level_candidates(staging);
    if (!candidates.has_value())
        return base::fail(base::os_error_text(candidates.error()));
    // Both none and several are errors, and the text carries the number found. Past this point
    // front() has an element to return.
    if (candidates.value().size() != 1)
        return base::fail(" в пакете бандлов: " + std::to_string(candidates.value().size()) + ", а нужен один");
    std::string bundle = std::move(candidates.value().front());
    // The candidate itself must be a folder: a link would pass the checks below through its
    // target, and the swap would then put only the link in place.
    struct stat own {};
    if (::lstat(bundle.c_str(), &own) != 0 || !S_ISDIR(own.st_mode))
        return base::fail(std::string(k_incomplete_text));
    // The callback may be empty. When it runs, the path it gets can still be rejected by the check
    // that follows.
    if (unpacked)
        unpacked(bundle);
    if (auto checked = check_bundle(bundle, tools); !checked.has_value())
        return base::fail(std::move(checked).error());
    return bundle;
}

base::Result<void, std::string> check_bundle(const std::string& bundle, const Tools& tools)
{
    // The structure is tested before codesign is started, and both structural failures give the
    // same text. A codesign failure passes on the error of the tool run instead.
    if (!stage::bundle_complete(bundle) || !has_executable(bundle, tools))
        return base::fail(std::string(k_incomplete_text));
    if (auto checked = base::run_checked(tools.codesign, {"--verify", "--deep", "--strict", bundle}); !checked.has_value())
        return base::fail(std::move(checked).error());
    return {};
}

std::optional<std::string> needs_newer_os(const std::string& bundle, const Tools& tools)
{
    const auto minimum = base::run_first_line(
        tools.plutil, {"-extract", "LSMinimumSystemVersion", "raw", "-o", "-", bundle::join(bundle, "Contents/Info.plist")});
    // A bundle that states no minimum, or whose value cannot be read, counts as new enough.
    if (!minimum)
        return std::nullopt;
    const auto system = base::run_first_line(tools.sw_vers, {"-productVersion"});
    if (!system)
        return std::nullopt;
    const auto required = parse_version(*minimum);
    const auto running = parse_version(*system);
    // Arrays compare from the first part on. With a minimum of "13.0" and a running system
    // "12.6.1", {12,6,1} is less than {13,0,0} and "13.0" is returned; equal versions give
    // nothing.
    if (!required || !running || !(*running < *required))
        return std::nullopt;
    return minimum;
}

// Takes one part per pass up to the next dot. "13.4" gives {13,4,0}; "1.2." fails because the
// piece after the last dot is empty.
std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text)
{
    text = base::trim_unicode_space(text);
    std::array<std::uint32_t, 3> triple{0, 0, 0};
    std::size_t index = 0;
    for (;;) {
        const std::size_t dot = text.find('.');
        if (index == triple.size())
            return std::nullopt;
        const auto part = parse_part(text.substr(0, dot));
        if (!part)
            return std::nullopt;
        triple[index++] = *part;
        if (dot == std::string_view::npos)
            return triple;
        text.remove_prefix(dot + 1);
    }
}

} // namespace package
