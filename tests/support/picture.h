#pragma once
// Picture tests: an image is compared byte for byte (or within a tolerance per channel) with a
// committed PNG reference. On a mismatch the first differing pixel is named and the actual image
// is written to <build>/picture-failures/<name>.png for a look.
//
// References are regenerated only on purpose: run the tests with VANTORIA_UPDATE_REFERENCES=1,
// then look at every changed PNG before committing it.

#include "setup/ui/draw/canvas.h"
#include "setup/ui/draw/png.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace testing_support {

inline bool updating_references()
{
    const char* value = std::getenv("VANTORIA_UPDATE_REFERENCES");
    return value && std::string(value) == "1";
}

// `reference_dir` is relative to the source tree, e.g. "tests/setup/ui/draw/references".
inline ::testing::AssertionResult matches_reference(const draw::Image& actual, const std::string& reference_dir,
                                                    const std::string& name, int tolerance = 0)
{
    const std::filesystem::path reference = std::filesystem::path(VANTORIA_SOURCE_DIR) / reference_dir / (name + ".png");
    if (updating_references()) {
        std::filesystem::create_directories(reference.parent_path());
        auto written = draw::write_png(reference.string(), actual);
        if (!written.has_value())
            return ::testing::AssertionFailure() << written.error();
        return ::testing::AssertionSuccess() << "rewrote " << reference;
    }
    const std::filesystem::path failures = std::filesystem::path(VANTORIA_BINARY_DIR) / "picture-failures";
    const auto keep_actual = [&] {
        std::filesystem::create_directories(failures);
        (void)draw::write_png((failures / (name + ".png")).string(), actual);
        return (failures / (name + ".png")).string();
    };
    auto expected = draw::read_png(reference.string());
    if (!expected.has_value())
        return ::testing::AssertionFailure() << expected.error() << "; actual image in " << keep_actual();
    const draw::Layer& e = expected.value();
    if (e.width != actual.width || e.height != actual.height)
        return ::testing::AssertionFailure() << name << ": size " << actual.width << "x" << actual.height
                                             << ", reference " << e.width << "x" << e.height << "; actual image in "
                                             << keep_actual();
    std::size_t bad = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < e.pixels.size(); ++i) {
        if (std::abs(int{e.pixels[i]} - int{actual.pixels[i]}) > tolerance) {
            if (bad++ == 0)
                first = i / 4;
        }
    }
    if (bad == 0)
        return ::testing::AssertionSuccess();
    std::ostringstream out;
    const auto rgba = [&](const std::uint8_t* p) {
        std::ostringstream s;
        s << "(" << int{p[0]} << ", " << int{p[1]} << ", " << int{p[2]} << ", " << int{p[3]} << ")";
        return s.str();
    };
    out << name << ": " << bad << " channel values differ by more than " << tolerance << "; first at pixel ("
        << first % e.width << ", " << first / e.width << "): actual " << rgba(actual.pixels.data() + first * 4)
        << ", reference " << rgba(e.pixels.data() + first * 4) << "; actual image in " << keep_actual();
    return ::testing::AssertionFailure() << out.str();
}

} // namespace testing_support

namespace testing_support {

// Two pictures of the same size with the same pixels; names the first difference and keeps the
// actual picture in <build>/picture-failures/<name>.png otherwise.
inline ::testing::AssertionResult same_pixels(const draw::Image& actual, const draw::Image& expected,
                                              const std::string& name)
{
    if (actual.width != expected.width || actual.height != expected.height)
        return ::testing::AssertionFailure() << name << ": size " << actual.width << "x" << actual.height
                                             << ", expected " << expected.width << "x" << expected.height;
    for (std::size_t i = 0; i < actual.pixels.size(); ++i) {
        if (actual.pixels[i] != expected.pixels[i]) {
            const std::filesystem::path failures = std::filesystem::path(VANTORIA_BINARY_DIR) / "picture-failures";
            std::filesystem::create_directories(failures);
            (void)draw::write_png((failures / (name + ".png")).string(), actual);
            (void)draw::write_png((failures / (name + "-expected.png")).string(), expected);
            const std::size_t p = i / 4;
            return ::testing::AssertionFailure()
                   << name << ": first difference at pixel (" << p % actual.width << ", " << p / actual.width
                   << "), channel " << i % 4 << ": " << int{actual.pixels[i]} << " instead of "
                   << int{expected.pixels[i]} << "; pictures in " << failures;
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace testing_support
