/*
 * Builds a minimal macOS application folder from a generated property list, a small shell script
 * and one resource, and can then seal it or pack it into an archive. Sealing comes after all the
 * files are written, so it works on the finished folder. Errors returned by the seal and ZIP
 * helpers are rethrown as exceptions, so a fixture that could not be made ends the test at once.
 */
#pragma once
// Small application bundles on disk for tests, sealed the way releases are, and ZIP packages.

#include "standins/seal.h"
#include "standins/zip_writer.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace testing_support {

// Both values go into the XML unescaped, so they must not contain characters such as & or <.
inline std::string info_plist(const std::optional<std::string>& minimum_system = std::nullopt,
                              const std::string& executable = "Vantoria")
{
    std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                        "<plist version=\"1.0\"><dict>\n"
                        "<key>CFBundleExecutable</key><string>" + executable + "</string>\n";
    // Without a value the key is left out entirely; an empty string would still write it, with
    // empty content.
    if (minimum_system)
        plist += "<key>LSMinimumSystemVersion</key><string>" + *minimum_system + "</string>\n";
    return plist + "</dict></plist>\n";
}

// folder/Contents/{Info.plist, MacOS/Vantoria, Resources/strings.txt}, not sealed.
inline std::filesystem::path make_bundle(const std::filesystem::path& folder,
                                         const std::optional<std::string>& minimum_system = std::nullopt)
{
    write_file(folder / "Contents/Info.plist", info_plist(minimum_system));
    write_file(folder / "Contents/MacOS/Vantoria", "#!/bin/sh\nexit 0\n");
    ::chmod((folder / "Contents/MacOS/Vantoria").c_str(), 0755);
    write_file(folder / "Contents/Resources/strings.txt", "hello\n");
    return folder;
}

inline std::filesystem::path make_sealed_bundle(const std::filesystem::path& folder,
                                                const std::optional<std::string>& minimum_system = std::nullopt)
{
    make_bundle(folder, minimum_system);
    // The returned error becomes an exception, so a caller never gets the path of a folder whose
    // sealing failed.
    if (auto sealed = seal::write(folder.string()); !sealed.has_value())
        throw std::runtime_error(sealed.error());
    return folder;
}

// A ZIP at zip_path holding folder under the name name_in_archive.
inline void pack_tree(const std::filesystem::path& folder, const std::string& name_in_archive,
                      const std::filesystem::path& zip_path)
{
    auto writer = zip::Writer::create(zip_path.string());
    if (!writer.has_value())
        throw std::runtime_error(writer.error());
    if (auto added = writer.value().add_tree(folder.string(), name_in_archive); !added.has_value())
        throw std::runtime_error(added.error());
    // Closing can fail after every entry was added, so its result is checked like the others.
    if (auto closed = writer.value().close(); !closed.has_value())
        throw std::runtime_error(closed.error());
}

} // namespace testing_support
