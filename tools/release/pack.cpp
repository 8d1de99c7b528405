// pack APP --out ZIP: a release package holding the bundle APP at the top level of the archive,
// symbolic links and permissions kept. A bundle whose seal does not match is refused, so no
// package is made that the setup program would reject.

#include "base/setup_error.h"
#include "release/commands.h"
#include "release/options.h"
#include "standins/seal.h"
#include "standins/zip_writer.h"
#include "update/bundle.h"
#include "update/stage.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace release_tool {

namespace {

constexpr std::string_view k_name = "pack";

base::Result<void, std::string> write_package(const std::string& bundle_path, const std::string& name, const std::string& path)
{
    auto writer = zip::Writer::create(path);
    if (!writer.has_value())
        return base::fail(std::move(writer).error());
    if (auto added = writer.value().add_tree(bundle_path, name); !added.has_value())
        return added;
    return writer.value().close();
}

} // namespace

int pack(const Arguments& arguments)
{
    const auto options = Options::parse(arguments, {"out"});
    if (!options.has_value())
        return usage_error(k_name, options.error());
    const auto out = options.value().require("out");
    if (!out.has_value())
        return usage_error(k_name, out.error());
    if (options.value().positional().size() != 1)
        return usage_error(k_name, "expected one bundle");
    const std::string& bundle_path = options.value().positional().front();
    const auto parts = bundle::components(bundle_path);
    if (parts.empty() || parts.back() == "/" || parts.back() == "..")
        return usage_error(k_name, "the bundle needs a name: " + bundle_path);

    if (!stage::bundle_complete(bundle_path))
        return failure(k_name, bundle_path + ": not a complete bundle (Contents/Info.plist and Contents/MacOS)");
    if (const auto problems = seal::verify(bundle_path, seal::Depth::Deep); !problems.empty()) {
        for (const auto& problem : problems)
            std::fprintf(stderr, "vantoria-release pack: %s: %s\n", bundle_path.c_str(), problem.c_str());
        return failure(k_name, "the bundle's seal does not match; run vantoria-release seal first");
    }

    // Written beside the destination and renamed into place: a failed run leaves no package.
    const std::string partial = out.value() + ".partial-" + std::to_string(::getpid());
    if (auto written = write_package(bundle_path, parts.back(), partial); !written.has_value()) {
        ::unlink(partial.c_str());
        return failure(k_name, written.error());
    }
    if (std::rename(partial.c_str(), out.value().c_str()) != 0) {
        const int error = errno;
        ::unlink(partial.c_str());
        return failure(k_name, out.value() + ": " + base::os_error_text(error));
    }
    return k_exit_ok;
}

} // namespace release_tool
