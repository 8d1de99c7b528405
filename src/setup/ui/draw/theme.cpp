/*
 * Builds the whole palette for one variant and returns it by value. Colours are written as packed
 * RGB literals with a separate alpha and unpacked into straight float channels, while the card's
 * effects are plain numbers.
 */
#include "setup/ui/draw/theme.h"

#include <cstdint>

namespace draw {

namespace {

// Red sits in the top byte of the 24 bits, so 0x16171A gives 22/255, 23/255 and 26/255.
constexpr Rgba hex(std::uint32_t rgb, float alpha)
{
    return {static_cast<float>((rgb >> 16) & 0xff) / 255.0f, static_cast<float>((rgb >> 8) & 0xff) / 255.0f,
            static_cast<float>(rgb & 0xff) / 255.0f, alpha};
}

} // namespace

Theme Theme::make(ThemeVariant variant)
{
    Theme t;
    if (variant == ThemeVariant::Dark) {
        t.dark = true;
        t.window_background = hex(0x0A0A0A, 1);
        t.ink = hex(0xFFFFFF, 1);
        t.on_ink = hex(0x050505, 1);
        t.body_text = hex(0xFFFFFF, 0.64f);
        t.card_surface = hex(0x151515, 1);
        t.track = hex(0xFFFFFF, 0.16f);
        t.card_top_wash = 0.04f;
        t.card_top_edge = 0.1f;
        t.card_rim = 0.08f;
        t.card_rim_glow_top_left = 0.45f;
        t.card_rim_glow_bottom_right = 0.2f;
        t.card_shadow_strength = 1.0f;
        t.halo_gap_level = 5.0f / 255.0f;
    } else {
        t.dark = false;
        t.window_background = hex(0xF6F7F9, 1);
        t.ink = hex(0x16171A, 1);
        t.on_ink = hex(0xFFFFFF, 1);
        t.body_text = hex(0x16171A, 0.7f);
        t.card_surface = hex(0xFFFFFF, 1);
        t.track = hex(0x000000, 0.12f);
        // The wash, top edge, rim and both glows are not set here, so the light variant keeps
        // their zero defaults.
        t.card_shadow_strength = 0.45f;
        t.halo_gap_level = 1.0f;
    }
    return t;
}

} // namespace draw
