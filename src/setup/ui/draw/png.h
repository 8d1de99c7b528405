#pragma once
// PNG files of pixel buffers. PNG keeps straight alpha: writing divides by alpha and reading
// multiplies again, both rounded, which restores every premultiplied byte exactly.

#include "base/result.h"
#include "setup/ui/draw/canvas.h"

#include <string>

namespace draw {

// Writes 8-bit RGBA; the error is a one-line description.
base::Result<void, std::string> write_png(const std::string& path, const Image& image);

base::Result<Layer, std::string> read_png(const std::string& path);

} // namespace draw
