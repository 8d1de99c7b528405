#include "setup/ui/draw/png.h"

#include <png.h>

#include <cstring>
#include <vector>

namespace draw {

namespace {

std::uint8_t unpremultiply(std::uint8_t value, std::uint8_t alpha)
{
    if (alpha == 0)
        return 0;
    const unsigned straight = (value * 255u + alpha / 2u) / alpha;
    return static_cast<std::uint8_t>(straight > 255 ? 255 : straight);
}

std::uint8_t premultiply(std::uint8_t value, std::uint8_t alpha)
{
    return static_cast<std::uint8_t>((value * alpha * 2u + 255u) / 510u);
}

} // namespace

base::Result<void, std::string> write_png(const std::string& path, const Image& image)
{
    std::vector<std::uint8_t> straight(image.pixels.size());
    for (std::size_t i = 0; i < straight.size(); i += 4) {
        const std::uint8_t a = image.pixels[i + 3];
        for (int c = 0; c < 3; ++c)
            straight[i + c] = unpremultiply(image.pixels[i + c], a);
        straight[i + 3] = a;
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&png, path.c_str(), 0, straight.data(), static_cast<png_int_32>(image.stride()),
                                 nullptr)) {
        std::string message = "cannot write " + path + ": " + png.message;
        png_image_free(&png);
        return base::fail(std::move(message));
    }
    return {};
}

base::Result<Layer, std::string> read_png(const std::string& path)
{
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return base::fail("cannot read " + path + ": " + png.message);
    png.format = PNG_FORMAT_RGBA;
    Layer layer(png.width, png.height);
    if (layer.width != png.width || layer.height != png.height) {
        png_image_free(&png);
        return base::fail("cannot read " + path + ": image too large");
    }
    if (!png_image_finish_read(&png, nullptr, layer.pixels.data(), static_cast<png_int_32>(layer.stride()), nullptr)) {
        std::string message = "cannot read " + path + ": " + png.message;
        png_image_free(&png);
        return base::fail(std::move(message));
    }
    for (std::size_t i = 0; i < layer.pixels.size(); i += 4) {
        const std::uint8_t a = layer.pixels[i + 3];
        for (int c = 0; c < 3; ++c)
            layer.pixels[i + c] = premultiply(layer.pixels[i + c], a);
    }
    return layer;
}

} // namespace draw
