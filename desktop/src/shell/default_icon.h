#pragma once

// Window icon compiled into the binary, so a window never comes up icon-less when the icon theme
// or installed icon files are unavailable. The pixel data is generated at build time from
// desktop/icons/32x32.png.

namespace kestrova {

inline constexpr int kDefaultWindowIconSize = 32;

// Straight (non-premultiplied) RGBA, row-major, no row padding.
extern const unsigned char
    kDefaultWindowIconRgba[kDefaultWindowIconSize * kDefaultWindowIconSize * 4];

}  // namespace kestrova
