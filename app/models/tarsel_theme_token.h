/*
 * Holds the ten design-token rows the built-in themes come from. WorkspaceTheme::all turns each
 * row, in order, into a theme, so the first row is also the fallback theme.
 */
#pragma once

#include <array>
#include <cstdint>

namespace tolvane {

// One row of the design-token table the themes are generated from. Colours are ARGB.
struct TarselThemeToken
{
    const char *key; // lower-case design key; no lookup uses it
    // Becomes the theme label, which is the identity stored in Workspace::themeKey.
    const char *label;
    const char *emoji; // UTF-8
    // ARGB with alpha in the top byte; every row uses 0xFF, fully opaque. Start, mid and end feed
    // the three gradient stops.
    std::uint32_t gradientStart;
    std::uint32_t gradientMid;
    std::uint32_t gradientEnd;
    std::uint32_t accent;
    // The colour for text drawn on the gradient.
    std::uint32_t ink;
    // True only for the last two rows, which pair dark gradients with light ink.
    bool dark;
};

// clang-format off
inline constexpr std::array<TarselThemeToken, 10> tarselThemeTokens{{
    {"aurora",   "Aurora",   "\U0001F7E3",   0xFFB8C6F8, 0xFFDCC7F5, 0xFFF6D4E3, 0xFF5B5BD6, 0xFF2A2550, false},
    {"sky",      "Sky",      "\U0001F535",   0xFFA8D8F0, 0xFFC7E6F7, 0xFFE8F4FB, 0xFF0B6BCB, 0xFF173A56, false},
    {"mint",     "Mint",     "\U0001F7E2",   0xFFB2E5CF, 0xFFD3F0E0, 0xFFEEF9F0, 0xFF0F7B5F, 0xFF1D4636, false},
    {"peach",    "Peach",    "\U0001F7E0",   0xFFF8C8A8, 0xFFFADCC3, 0xFFFDEEDE, 0xFFC2410C, 0xFF5C2E14, false},
    {"rose",     "Rose",     "\U0001F338",   0xFFF5B8C8, 0xFFF9D2DC, 0xFFFDECEF, 0xFFBE185D, 0xFF581C33, false},
    {"lavender", "Lavender", "\U0001F49C",   0xFFC9B8F5, 0xFFDDD0F8, 0xFFF0EAFC, 0xFF6D28D9, 0xFF372163, false},
    {"sand",     "Sand",     "\U0001F7E4",   0xFFE8D5B0, 0xFFF0E2C8, 0xFFF9F2E2, 0xFF92600A, 0xFF4A3512, false},
    {"slate",    "Slate",    "\u26AA\uFE0F", 0xFFB6C2D1, 0xFFCDD6E0, 0xFFE6EBF1, 0xFF334E68, 0xFF1F2D3D, false},
    {"midnight", "Midnight", "\u26AB\uFE0F", 0xFF1E2340, 0xFF2A2F55, 0xFF3B3566, 0xFF8B8BF5, 0xFFE6E6FA, true},
    {"graphite", "Graphite", "\U0001F311",   0xFF23272E, 0xFF2D323B, 0xFF3A4048, 0xFF9AA7B5, 0xFFE8ECF1, true},
}};
// clang-format on

} // namespace tolvane
