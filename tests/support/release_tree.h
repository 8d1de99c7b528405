#pragma once
// Releases as a static server serves them: real sealed bundles packed into packages, signed
// with the test key, laid out under v1/updates for nginx.

#include "support/bundle_fixture.h"
#include "support/temp_dir.h"
#include "support/test_release.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testing_support {

struct BundleOptions {
    std::string content = "2.1.0";                 // Contents/Resources/version.txt
    std::optional<std::string> minimum_system;     // LSMinimumSystemVersion
    std::function<void(const std::filesystem::path&)> after_seal; // to spoil the bundle
};

// The bytes of a package holding a sealed Vantoria.app made as options say.
inline std::string make_package(const BundleOptions& options = {})
{
    TempDir work;
    const auto app = work / "Vantoria.app";
    make_bundle(app, options.minimum_system);
    write_file(app / "Contents/Resources/version.txt", options.content);
    if (auto sealed = seal::write(app.string()); !sealed.has_value())
        throw std::runtime_error(sealed.error());
    if (options.after_seal)
        options.after_seal(app);
    pack_tree(app, "Vantoria.app", work / "package.zip");
    return read_file(work / "package.zip");
}

// Writes root/v1/updates/latest for release and root/v1/updates/packages/ID with package.
inline void publish(const std::filesystem::path& root, const manifest::Release& release, const std::string& package)
{
    write_file(root / "v1/updates/latest", latest_json(release));
    write_file(root / "v1/updates/packages" / release.id, package);
}

} // namespace testing_support
