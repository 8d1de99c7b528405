#pragma once
// Turns a checked release package into a verified bundle inside the staging folder, and tells
// whether the running system is new enough for it. The format work is done by the system's
// tools (ditto, codesign, plutil, sw_vers); this module picks their arguments, applies the
// acceptance rules and compares versions.

#include "base/result.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace package {

// Where the four tools are. On macOS the system's own in /usr/bin; elsewhere our stand-ins in
// ../libexec/vantoria-setup beside the running executable.
struct Tools {
    std::string ditto;
    std::string codesign;
    std::string plutil;
    std::string sw_vers;

    static Tools system();
    // The stand-ins inside folder.
    static Tools in(const std::string& folder);
};

// Told the path of the bundle once it is unpacked and before it is checked.
using Unpacked = std::function<void(const std::string& bundle)>;

// Unpacks package into staging (cleared and created first) and returns the path of the one
// complete, correctly signed bundle at its top level, or an error text. The bundle must be a
// folder itself, not a link to one. On failure staging is left as it is.
base::Result<std::string, std::string> unpack(const std::string& package, const std::string& staging,
                                              const Tools& tools = Tools::system(), const Unpacked& unpacked = {});

// Whether bundle is one to install or keep: complete (stage::bundle_complete), its executable
// (Contents/MacOS/ named by CFBundleExecutable) a regular file that is not empty, and its signature
// valid. The error is the text unpack reports.
base::Result<void, std::string> check_bundle(const std::string& bundle, const Tools& tools = Tools::system());

// The bundle's LSMinimumSystemVersion as the tool printed it when the running system is older;
// nothing when it is new enough or either version cannot be read.
std::optional<std::string> needs_newer_os(const std::string& bundle, const Tools& tools = Tools::system());

// major.minor.patch; missing parts are 0. Nothing for more than three parts or a part that is
// not an optional "+" followed by decimal digits fitting 32 bits. White space at the ends is
// ignored.
std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text);

} // namespace package
