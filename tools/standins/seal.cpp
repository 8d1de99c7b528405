#include "standins/seal.h"

#include "base/setup_error.h"
#include "update/manifest.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace seal {

namespace {

constexpr const char* k_header = "vantoria-seal 1";

struct Entry {
    char kind = 'f'; // 'f' file, 'l' symbolic link
    std::string digest;
};

// Path relative to the bundle -> entry.
using Listing = std::map<std::string, Entry>;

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

bool has_bundle_extension(const std::string& name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return ext == "app" || ext == "appex" || ext == "bundle" || ext == "framework" || ext == "plugin" || ext == "xpc";
}

// Every file and link below bundle/Contents except the seal, links never followed.
base::Result<Listing, std::string> list_contents(const fs::path& bundle)
{
    Listing listing;
    std::error_code ec;
    const fs::path contents = bundle / "Contents";
    if (!fs::is_directory(fs::symlink_status(contents, ec)))
        return base::fail(std::string("not a bundle: Contents is missing"));
    fs::recursive_directory_iterator it(contents, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        if (ec)
            break;
        const std::string relative = it->path().lexically_relative(bundle).generic_string();
        if (relative == k_seal_path || fs::is_directory(status))
            continue;
        if (fs::is_symlink(status)) {
            const fs::path target = fs::read_symlink(it->path(), ec);
            if (ec)
                break;
            listing[relative] = {'l', manifest::sha256_hex(target.native())};
        } else if (fs::is_regular_file(status)) {
            auto digest = manifest::sha256_file(it->path().string());
            if (!digest.has_value())
                return base::fail("cannot read " + relative + ": " + base::os_error_text(digest.error()));
            listing[relative] = {'f', std::move(digest.value())};
        } else {
            return base::fail("not a file, folder or link: " + relative);
        }
    }
    if (ec)
        return base::fail("cannot list " + contents.string() + ": " + base::os_error_text(ec.value()));
    return listing;
}

std::string render(const Listing& listing)
{
    std::string out = std::string(k_header) + "\n";
    for (const auto& [path, entry] : listing)
        out += std::string(1, entry.kind) + " " + entry.digest + " " + escape(path) + "\n";
    return out;
}

base::Result<Listing, std::string> parse(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != k_header)
        return base::fail(std::string("seal damaged: unknown format"));
    Listing listing;
    for (int number = 2; std::getline(in, line); ++number) {
        const bool shaped = line.size() > 68 && (line[0] == 'f' || line[0] == 'l') && line[1] == ' ' && line[66] == ' '
            && std::all_of(line.begin() + 2, line.begin() + 66, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
        const auto path = shaped ? unescape(std::string_view(line).substr(67)) : std::optional<std::string>();
        if (!path || listing.count(*path))
            return base::fail("seal damaged at line " + std::to_string(number));
        listing[*path] = {line[0], line.substr(2, 64)};
    }
    return listing;
}

base::Result<void, std::string> write_one(const fs::path& bundle)
{
    auto listing = list_contents(bundle);
    if (!listing.has_value())
        return base::fail(bundle.string() + ": " + listing.error());
    std::error_code ec;
    fs::create_directories(bundle / "Contents/_CodeSignature", ec);
    if (ec)
        return base::fail(bundle.string() + ": " + base::os_error_text(ec.value()));
    std::ofstream out(bundle / k_seal_path, std::ios::binary | std::ios::trunc);
    out << render(listing.value());
    out.close();
    if (!out)
        return base::fail(bundle.string() + ": cannot write " + k_seal_path);
    return {};
}

std::vector<std::string> verify_one(const fs::path& bundle)
{
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(bundle / k_seal_path, ec))) {
        if (!fs::is_directory(fs::symlink_status(bundle / "Contents", ec)))
            return {"not a bundle: Contents is missing"};
        return {std::string("not sealed: ") + k_seal_path + " is missing"};
    }
    std::ifstream in(bundle / k_seal_path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto sealed = parse(text);
    if (!sealed.has_value())
        return {sealed.error()};
    auto actual = list_contents(bundle);
    if (!actual.has_value())
        return {actual.error()};

    std::vector<std::string> problems;
    for (const auto& [path, entry] : sealed.value()) {
        const auto found = actual.value().find(path);
        if (found == actual.value().end())
            problems.push_back("sealed file missing: " + path);
        else if (found->second.kind != entry.kind || found->second.digest != entry.digest)
            problems.push_back("sealed file changed: " + path);
    }
    for (const auto& [path, entry] : actual.value()) {
        if (!sealed.value().count(path))
            problems.push_back("file not in the seal: " + path);
    }
    return problems;
}

} // namespace

std::vector<std::string> nested_bundles(const std::string& bundle)
{
    std::vector<std::string> found;
    const fs::path root(bundle);
    std::error_code ec;
    fs::recursive_directory_iterator it(root / "Contents", fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec) && has_bundle_extension(it->path().filename().string())
            && fs::is_directory(fs::symlink_status(it->path() / "Contents", ec)))
            found.push_back(it->path().lexically_relative(root).generic_string());
    }
    const auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
    std::stable_sort(found.begin(), found.end(), [&](const auto& a, const auto& b) { return depth(a) > depth(b); });
    return found;
}

base::Result<void, std::string> write(const std::string& bundle)
{
    for (const auto& nested : nested_bundles(bundle)) {
        if (auto written = write_one(fs::path(bundle) / nested); !written.has_value())
            return written;
    }
    return write_one(bundle);
}

std::vector<std::string> verify(const std::string& bundle, Depth depth)
{
    std::vector<std::string> problems = verify_one(bundle);
    if (depth == Depth::Deep) {
        for (const auto& nested : nested_bundles(bundle)) {
            for (const auto& problem : verify_one(fs::path(bundle) / nested))
                problems.push_back(nested + ": " + problem);
        }
    }
    return problems;
}

} // namespace seal
