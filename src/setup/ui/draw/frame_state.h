#pragma once
// The rendering state that lives beside the interface model for the whole run: the theme, the
// text engine, the frame canvas with its scale, and the pictures cached for that scale.

#include "setup/ui/draw/canvas.h"
#include "setup/ui/draw/theme.h"
#include "setup/ui/text/text_engine.h"

#include <compare>
#include <cstdint>
#include <map>
#include <optional>

namespace draw {

// A cached button picture: the shape with its shadows, without the label. Height is always
// 40 points and so not part of the key.
struct ButtonImageKey {
    std::uint32_t width = 0; // button width × scale, rounded, negative as 0
    bool primary = false;
    bool hovered = false;

    auto operator<=>(const ButtonImageKey&) const = default;
};

// A layer and where it sits in the frame, in whole pixels.
struct PlacedLayer {
    Layer layer;
    float x = 0;
    float y = 0;
};

// Everything here belongs to one scale and is rebuilt when the scale changes.
struct FrameCaches {
    float scale = 0;
    // Window background, wordmark, accent rule and card: exactly the frame canvas's size.
    std::optional<Layer> background;
    PlacedLayer wordmark;    // the wordmark alone, with a 28-point transparent margin
    float accent_rule_y = 0; // top of the hairline under the wordmark, points
    PlacedLayer card;        // the card with its shadows, alone
    std::map<ButtonImageKey, Layer> button_images;
};

struct FrameState {
    explicit FrameState(ThemeVariant variant) : theme(Theme::make(variant)) {}

    Theme theme;
    text::TextEngine text;
    Canvas frame;    // the picture being produced; sized by set_scale
    float scale = 0; // pixels per point in effect
    FrameCaches caches;
};

} // namespace draw
