#pragma once
// Where application bundles are: pure path rules, no file-system access.

#include "base/environment.h"

#include <optional>
#include <string>
#include <vector>

namespace bundle {

// The ".app" bundle that encloses an executable at Bundle.app/Contents/MacOS/exe, or nothing.
// The extension is compared without regard to ASCII case; "Contents" and "MacOS" exactly.
std::optional<std::string> of_executable(const std::string& executable);

// Candidate places for a bundle named name, most preferred first: /Applications/name, then
// HOME/Applications/name when HOME is set (even to the empty value).
std::vector<std::string> applications_targets(const std::string& name,
                                              const base::Environment& environment = base::Environment::process());

// Path components the usual way: "/" for the root, repeated separators and "." after the first
// component dropped, ".." kept.
std::vector<std::string> components(const std::string& path);
// The path without its last component, or nothing when there is none to drop (the root, "").
std::optional<std::string> parent(const std::string& path);
// base + "/" + name, without doubling a separator.
std::string join(const std::string& base, const std::string& name);

} // namespace bundle
