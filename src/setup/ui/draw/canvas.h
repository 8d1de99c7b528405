#pragma once
// Pixel buffers: Canvas (a drawing target with a scale) and Layer (a cached image drawn onto a
// Canvas at a pixel position). Both hold premultiplied RGBA8, bytes R, G, B, A, rows from the
// top, stride exactly 4 × width, and start zero-filled (transparent black).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace draw {

// A straight (not premultiplied) colour, each channel in 0..1.
struct Rgba {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 0;

    Rgba with_alpha_times(float factor) const { return {r, g, b, a * factor}; }
    bool operator==(const Rgba&) const = default;
};

// The size rule of every buffer: a zero side becomes 1, and a side beyond 0x1fffffff pixels
// makes the whole buffer 1 × 1 (which keeps 4 × width × height far from overflowing).
struct PixelSize {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
};
PixelSize checked_size(std::uint64_t width, std::uint64_t height);

// Pixels from a length in points times a scale, rounded up (negative and NaN give 0; huge
// values saturate so that checked_size turns them into 1 × 1).
std::uint64_t pixels_ceil(double length);
// The same, rounded to nearest with halves away from zero.
std::uint64_t pixels_round(double length);

// Pixel storage shared by Canvas and Layer. Moves, never copies implicitly: use clone().
struct Image {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 1;
    std::uint32_t height = 1;

    Image() : Image(1, 1) {}
    Image(std::uint64_t requested_width, std::uint64_t requested_height);
    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) noexcept = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    std::size_t stride() const { return std::size_t{width} * 4; }
    std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return pixels.data() + y * stride() + std::size_t{x} * 4; }
    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const
    {
        return pixels.data() + y * stride() + std::size_t{x} * 4;
    }

protected:
    void copy_pixels_from(const Image& other)
    {
        pixels = other.pixels;
        width = other.width;
        height = other.height;
    }
};

// A cached picture without a scale; always drawn at a position in pixels.
struct Layer : Image {
    using Image::Image;
    Layer clone() const
    {
        Layer copy(0, 0);
        copy.copy_pixels_from(*this);
        return copy;
    }
};

// A drawing target; scale is pixels per point, and shapes are evaluated at pixel centres
// ((i + 0.5) / scale, (j + 0.5) / scale) in points.
struct Canvas : Image {
    float scale = 1;

    Canvas() = default;
    Canvas(std::uint64_t requested_width, std::uint64_t requested_height, float pixels_per_point)
        : Image(requested_width, requested_height), scale(pixels_per_point)
    {
    }
    Canvas clone() const
    {
        Canvas copy(0, 0, scale);
        copy.copy_pixels_from(*this);
        return copy;
    }
};

} // namespace draw
