#pragma once
// One frame written to a PNG file without any window: for documentation, reviews and picture
// tests. The interface model is set up in the requested state with the world left out (no job
// runs, nothing is opened), and the frame is rendered at the requested moment.

#include "base/result.h"
#include "base/setup_error.h"
#include "setup/config.h"
#include "setup/ui/app/interface_model.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace draw {

struct FrameRequest {
    std::string output;
    app::Screen screen = app::Screen::Progress;
    float at_seconds = 2; // since the window came up
    float scale = 2;
    base::Phase phase = base::Phase::Checking;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string version;
    base::SetupError error = base::SetupError::offline();
    std::optional<std::size_t> hover;
    std::optional<std::size_t> press;
    std::optional<std::size_t> focus; // the keyboard focus, as after Tab
};

enum class FrameOutput {
    Png,  // the first argument names the PNG file to write
    None, // no file: the frame is described instead
};

// Reads "OUT.png [--screen running|progress|error] [--at SECONDS] [--scale S] [--phase P]
// [--done BYTES] [--total BYTES] [--version TEXT] [--error KIND [--detail TEXT]] [--hover INDEX]
// [--press INDEX] [--focus INDEX]", without OUT.png for FrameOutput::None. The error is a one-line message.
base::Result<FrameRequest, std::string> parse_frame_request(const std::vector<std::string>& arguments,
                                                            FrameOutput output = FrameOutput::Png);

// Renders the requested frame with the settings' theme and reduce-motion flag and writes it.
base::Result<void, std::string> write_frame(const FrameRequest& request, const setup::Settings& settings);

// What a screen reader is told about the requested frame, one element a line
// (app::format_description).
std::string describe_frame(const FrameRequest& request, const setup::Settings& settings);

} // namespace draw
