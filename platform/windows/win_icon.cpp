// Icons from the configuration's straight RGBA pixels.

#include "windows/win_backend.h"

namespace platform::windows_backend {

IconHandle make_icon(const RgbaIcon& image, int size) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        return {};
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = image.width;
    header.bV5Height = -image.height;  // rows top to bottom, as given
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    GdiHandle color(CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                     &bits, nullptr, 0));
    ReleaseDC(nullptr, screen);
    if (!color || !bits) return {};
    auto* out = static_cast<std::uint8_t*>(bits);
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        out[i] = image.rgba[i + 2];
        out[i + 1] = image.rgba[i + 1];
        out[i + 2] = image.rgba[i];
        out[i + 3] = image.rgba[i + 3];
    }
    // With an alpha channel the mask is not consulted, but an icon needs one.
    GdiHandle mask(CreateBitmap(image.width, image.height, 1, 1, nullptr));
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = static_cast<HBITMAP>(mask.get());
    info.hbmColor = static_cast<HBITMAP>(color.get());
    IconHandle icon(CreateIconIndirect(&info));
    if (!icon || size <= 0 || (size == image.width && size == image.height)) return icon;
    // The system's own scaling, once, rather than at every paint.
    IconHandle sized(static_cast<HICON>(CopyImage(icon.get(), IMAGE_ICON, size, size, 0)));
    return sized ? std::move(sized) : std::move(icon);
}

}  // namespace platform::windows_backend
