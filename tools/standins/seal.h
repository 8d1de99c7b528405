#pragma once
// The seal of a bundle: Contents/_CodeSignature/CodeResources lists every file and symbolic
// link below Contents (the seal itself excluded) with the SHA-256 of its bytes (of the link
// text for a link). Written by `vantoria-release seal`, checked by our codesign stand-in.
//
// Format, UTF-8 text, one entry a line, sorted by path bytes:
//   vantoria-seal 1
//   f <64 hex digits> <path relative to the bundle, e.g. Contents/MacOS/Vantoria>
//   l <64 hex digits> <path>
// In paths, "\" is written "\\" and a line feed "\n".

#include "base/result.h"

#include <string>
#include <vector>

namespace seal {

inline constexpr const char* k_seal_path = "Contents/_CodeSignature/CodeResources";

enum class Depth { Shallow, Deep };

// Writes the seals of every bundle nested below bundle's Contents (innermost first), then of
// bundle itself, so each outer seal covers the inner seals.
base::Result<void, std::string> write(const std::string& bundle);

// Problems that break bundle's seal (and with Depth::Deep those of nested bundles), one text
// each naming the file, for example "sealed file changed: Contents/MacOS/Vantoria". Empty when
// everything matches.
std::vector<std::string> verify(const std::string& bundle, Depth depth);

// Folders below bundle's Contents that are bundles themselves: a bundle extension (app, appex,
// bundle, framework, plugin, xpc; any letter case) and a Contents folder of their own. Paths
// are relative to bundle, deepest first.
std::vector<std::string> nested_bundles(const std::string& bundle);

} // namespace seal
