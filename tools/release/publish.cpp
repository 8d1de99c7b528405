// publish --key FILE --package ZIP --id ID --version V --build N [sign's options] --out DIR:
// signs the package as `sign` does and lays out a static release server under DIR:
//   DIR/v1/updates/latest             the latest-release reply naming this release
//   DIR/v1/updates/packages/ID        the package (or DIR + the --url path)
// Any static file server (nginx, for one) can then serve DIR as the release server's origin.

#include "base/setup_error.h"
#include "release/commands.h"
#include "release/options.h"
#include "release/release_json.h"
#include "release/signing.h"
#include "update/bundle.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace fs = std::filesystem;

namespace release_tool {

namespace {

constexpr std::string_view k_name = "publish";

// Writes path through a temporary file beside it, so a server never serves half a file. fill
// writes the temporary file and returns 0 or an errno.
base::Result<void, std::string> write_atomically(const fs::path& path, const std::function<int(const fs::path&)>& fill)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return base::fail(path.parent_path().string() + ": " + base::os_error_text(ec.value()));
    const fs::path partial = path.string() + ".partial-" + std::to_string(::getpid());
    int error = fill(partial);
    if (error == 0 && std::rename(partial.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        fs::remove(partial, ec);
        return base::fail(path.string() + ": " + base::os_error_text(error));
    }
    return {};
}

// Where the package goes below the output folder: the url path, or the default one. A url that
// climbs out of the folder is refused.
base::Result<fs::path, std::string> package_place(const fs::path& out, const manifest::Release& release)
{
    const std::string path = release.url.value_or("/v1/updates/packages/" + release.id);
    const auto parts = bundle::components(path);
    for (const auto& part : parts) {
        if (part == "..")
            return base::fail("--url " + path + " leaves the output folder");
    }
    if (parts.size() < 2)
        return base::fail("--url " + path + " names no file");
    return out / path.substr(1);
}

} // namespace

int publish(const Arguments& arguments)
{
    const auto parsed = Options::parse(arguments, {"key", "package", "id", "version", "build", "platform", "arch",
                                                   "channel", "notes", "url", "install", "published-at", "out"});
    if (!parsed.has_value())
        return usage_error(k_name, parsed.error());
    const Options& options = parsed.value();
    if (!options.positional().empty())
        return usage_error(k_name, "unexpected argument " + options.positional().front());
    const auto out = options.require("out");
    if (!out.has_value())
        return usage_error(k_name, out.error());
    const auto request = read_sign_request(options);
    if (!request.has_value())
        return usage_error(k_name, request.error());

    const auto release = sign_package(request.value());
    if (!release.has_value())
        return failure(k_name, release.error());
    const auto place = package_place(out.value(), release.value());
    if (!place.has_value())
        return failure(k_name, place.error());

    // The package first: the reply never names a package that is not there yet.
    auto copied = write_atomically(place.value(), [&](const fs::path& partial) {
        std::error_code ec;
        fs::copy_file(request.value().package, partial, fs::copy_options::overwrite_existing, ec);
        return ec.value();
    });
    if (!copied.has_value())
        return failure(k_name, copied.error());
    manifest::Latest latest;
    latest.release = release.value();
    const std::string reply = latest_json(latest);
    auto written = write_atomically(fs::path(out.value()) / "v1/updates/latest", [&](const fs::path& partial) {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << reply;
        file.close();
        return file ? 0 : EIO;
    });
    if (!written.has_value())
        return failure(k_name, written.error());
    std::printf("%s\n", (fs::path(out.value()) / "v1/updates/latest").c_str());
    return k_exit_ok;
}

} // namespace release_tool
