#pragma once

#include <QColor>
#include <QPalette>

// Text colours with a meaning (log commands and replies, errors) in a shade that stays
// readable on the palette's base colour: dark shades on light palettes, light ones on dark.
namespace colours {

inline bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Base).lightness() < 128;
}

inline QColor command(const QPalette& palette) {
    return isDark(palette) ? QColor(0x7a, 0xb7, 0xff) : QColor(0x00, 0x00, 0xff);
}

inline QColor response(const QPalette& palette) {
    return isDark(palette) ? QColor(0x6f, 0xd0, 0x8c) : QColor(0x00, 0x64, 0x00);
}

inline QColor error(const QPalette& palette) {
    return isDark(palette) ? QColor(0xff, 0x6b, 0x6b) : QColor(0xff, 0x00, 0x00);
}

}  // namespace colours
