#pragma once
// The palette of the window in its light and dark variants. Colours are straight; every
// channel is an 8-bit value divided by 255.

#include "setup/ui/draw/canvas.h"

namespace draw {

enum class ThemeVariant { Light, Dark };

struct Theme {
    bool dark = false;

    Rgba window_background; // clears the frame
    Rgba ink;               // wordmark, rule, title, primary fill, secondary tint and border, progress fill
    Rgba on_ink;            // primary button label
    Rgba body_text;         // wrapped body text
    Rgba card_surface;      // card fill
    Rgba track;             // progress bar track

    float card_top_wash = 0;             // white mixed into the card fill at its top edge
    float card_top_edge = 0;             // alpha of the white one-point crescent along the card's top
    float card_rim = 0;                  // base alpha of the card's one-point inner band
    float card_rim_glow_top_left = 0;    // extra band alpha near the top-left corner
    float card_rim_glow_bottom_right = 0; // extra band alpha near the bottom-right corner
    float card_shadow_strength = 0;      // multiplier of the card's two drop shadows
    float halo_gap_level = 0;            // grey level of a hovered button's inner outline

    static Theme make(ThemeVariant variant);
};

} // namespace draw
