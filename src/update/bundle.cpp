#include "update/bundle.h"

namespace bundle {

std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> out;
    if (path.empty())
        return out;
    if (path.front() == '/')
        out.emplace_back("/");
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string part = path.substr(i, j - i);
        if (!part.empty() && !(part == "." && !out.empty()))
            out.push_back(std::move(part));
        i = j + 1;
    }
    return out;
}

namespace {

std::string assemble(const std::vector<std::string>& parts, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && out != "/")
            out += '/';
        out += parts[i];
    }
    return out;
}

bool is_normal(const std::string& part)
{
    return !part.empty() && part != "/" && part != "." && part != "..";
}

bool has_app_extension(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot - 1 != 3)
        return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext == "app";
}

} // namespace

std::optional<std::string> parent(const std::string& path)
{
    const auto parts = components(path);
    if (parts.empty() || !(is_normal(parts.back()) || parts.back() == "." || parts.back() == ".."))
        return std::nullopt;
    return assemble(parts, parts.size() - 1);
}

std::string join(const std::string& base, const std::string& name)
{
    if (base.empty())
        return name;
    if (base.back() == '/')
        return base + name;
    return base + "/" + name;
}

std::optional<std::string> of_executable(const std::string& executable)
{
    // exe = B/C/M/name, so at least four components are needed for B to be a name.
    const auto parts = components(executable);
    if (parts.size() < 4)
        return std::nullopt;
    const std::size_t n = parts.size();
    const std::string& macos = parts[n - 2];
    const std::string& contents = parts[n - 3];
    const std::string& bundle_name = parts[n - 4];
    if (!is_normal(bundle_name) || !has_app_extension(bundle_name))
        return std::nullopt;
    if (macos != "MacOS" || contents != "Contents")
        return std::nullopt;
    return assemble(parts, n - 3);
}

std::vector<std::string> applications_targets(const std::string& name, const base::Environment& environment)
{
    std::vector<std::string> out{join("/Applications", name)};
    if (auto home = environment.get("HOME"))
        out.push_back(join(join(*home, "Applications"), name));
    return out;
}

} // namespace bundle
