/*
 * Checks the icon files in one folder against their container formats, and the window icon
 * compiled in as RGBA bytes against its PNG. Files are read whole into a byte vector. The ICO and
 * ICNS tests walk the headers with the little- or big-endian readers, check each payload's bounds
 * and PNG signature, then decode it and compare its size in pixels with the expected one. The
 * bounds check has to come first, because the decoder indexes the vector unchecked.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "shell/default_icon.h"

namespace {

// As a unique_ptr deleter this is skipped for null, so g_object_unref is not called on a missing
// object.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, GObjectUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

using Bytes = std::vector<unsigned char>;

const std::string kIconDir = KESTROVA_ICON_DIR;
constexpr std::array<unsigned char, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// A file that cannot be opened gives an empty vector, which the callers' size or signature
// assertions then reject.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Does no bounds check, so the caller must know that at + 1 is inside b. Bytes 00 01 read as 0 | 1
// << 8 = 256.
std::uint32_t u16_le(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t u32_le(const Bytes& b, std::size_t at) {
    return u16_le(b, at) | u16_le(b, at + 2) << 16;
}
// The top byte is widened before its shift, since 0x80 << 24 would not fit a signed int. The other
// bytes reach at most 0xff0000 and fit.
std::uint32_t u32_be(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

bool starts_with_png(const Bytes& b, std::size_t at, std::size_t length) {
    // The first test keeps memcmp inside the payload, the second keeps the payload inside the
    // file. A length of 7 fails before any byte is read.
    return length >= kPngSignature.size() && at + length <= b.size() &&
           std::memcmp(b.data() + at, kPngSignature.data(), kPngSignature.size()) == 0;
}

// Decodes an embedded PNG so the directory entry's claimed size is checked against the image.
PixbufPtr decode(const Bytes& b, std::size_t at, std::size_t length) {
    LoaderPtr loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    GError* raw_error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader.get(), b.data() + at, length, &raw_error);
    // The loader has to be closed even after a failed write. In that case raw_error may already
    // hold an error, and GLib must not be handed a filled one to set again, so null is passed.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw_error : nullptr);
    GErrorPtr error(raw_error);
    if (!written || !closed) {
        ADD_FAILURE() << "PNG decode failed: " << (error ? error->message : "unknown");
        return nullptr;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    // The loader owns the pixbuf it returns. The extra reference keeps the image alive when the
    // loader is released at the end of this function.
    return PixbufPtr(pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr);
}

// A failed ASSERT leaves only this helper, not the calling test; it is here to keep a null pixbuf
// from the size queries.
void expect_square_image(const PixbufPtr& pixbuf, int size) {
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf.get()), size);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf.get()), size);
}

TEST(DefaultWindowIcon, IsARoundedTileNotBlankData) {
    constexpr int kSize = kestrova::kDefaultWindowIconSize;
    ASSERT_EQ(sizeof(kestrova::kDefaultWindowIconRgba), std::size_t{kSize * kSize * 4});

    auto alpha_at = [](int x, int y) {
        // Pixels lie row by row, four bytes each with alpha last: the alpha of (1, 0) is byte 1 *
        // 4 + 3 = 7.
        return kestrova::kDefaultWindowIconRgba[(y * kSize + x) * 4 + 3];
    };
    int opaque = 0;
    int transparent = 0;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            opaque += alpha_at(x, y) == 255;
            transparent += alpha_at(x, y) == 0;
        }
    }
    // Each comparison above adds 0 or 1. For a 32-pixel tile more than 512 of the 1024 pixels must
    // be fully opaque.
    EXPECT_GT(opaque, kSize * kSize / 2);
    EXPECT_GT(transparent, 0);
    // The rounded corners are see-through while the middle of the tile is solid.
    for (int corner : {0, kSize - 1}) {
        EXPECT_EQ(alpha_at(corner, 0), 0);
        EXPECT_EQ(alpha_at(corner, kSize - 1), 0);
    }
    EXPECT_EQ(alpha_at(kSize / 2, kSize / 2), 255);
}

TEST(DefaultWindowIcon, MatchesCommittedPng) {
    const std::string path = kIconDir + "/32x32.png";
    GError* raw_error = nullptr;
    PixbufPtr pixbuf(gdk_pixbuf_new_from_file(path.c_str(), &raw_error));
    GErrorPtr error(raw_error);
    ASSERT_NE(pixbuf, nullptr) << path << ": " << error->message;
    // The comparison below needs four bytes per pixel on both sides. FALSE means that no colour is
    // turned transparent, so the added alpha is 255 throughout.
    if (!gdk_pixbuf_get_has_alpha(pixbuf.get())) {
        pixbuf.reset(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
    }
    constexpr int kSize = kestrova::kDefaultWindowIconSize;
    expect_square_image(pixbuf, kSize);
    ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf.get()), 4);

    const int rowstride = gdk_pixbuf_get_rowstride(pixbuf.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    for (int y = 0; y < kSize; ++y) {
        const unsigned char* embedded = kestrova::kDefaultWindowIconRgba + y * kSize * 4;
        // The embedded rows are packed, while the pixbuf may pad its rows up to rowstride.
        // Comparing one row at a time leaves that padding out.
        ASSERT_EQ(std::memcmp(embedded, pixels + y * rowstride, kSize * 4), 0) << "row " << y;
    }
}

TEST(IconSet, PngFilesHaveTheirNamedSizes) {
    struct Case {
        const char* name;
        int size;
    };
    // The @2x name gives the size at scale one, so 128x128@2x holds 256 pixels a side.
    for (const Case& c :
         {Case{"32x32.png", 32}, Case{"128x128.png", 128}, Case{"128x128@2x.png", 256}}) {
        SCOPED_TRACE(c.name);
        const Bytes data = read_file(kIconDir + "/" + c.name);
        ASSERT_TRUE(starts_with_png(data, 0, data.size()));
        expect_square_image(decode(data, 0, data.size()), c.size);
    }
}

TEST(IconSet, IcoDirectoryListsPngEntries) {
    constexpr std::array<int, 6> kSizes{16, 24, 32, 48, 64, 256};
    const Bytes data = read_file(kIconDir + "/icon.ico");
    constexpr std::size_t kDirSize = 6;
    constexpr std::size_t kEntrySize = 16;
    // Six directory bytes and six entries of 16 make 102, so the header reads below stay inside
    // the file.
    ASSERT_GE(data.size(), kDirSize + kSizes.size() * kEntrySize);
    EXPECT_EQ(u16_le(data, 0), 0u);
    EXPECT_EQ(u16_le(data, 2), 1u) << "resource type must be icon";
    ASSERT_EQ(u16_le(data, 4), kSizes.size());

    for (std::size_t i = 0; i < kSizes.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const std::size_t entry = kDirSize + i * kEntrySize;
        // One-byte dimensions store 256 as 0.
        const int width = data[entry] == 0 ? 256 : data[entry];
        const int height = data[entry + 1] == 0 ? 256 : data[entry + 1];
        EXPECT_EQ(width, kSizes[i]);
        EXPECT_EQ(height, kSizes[i]);
        EXPECT_EQ(u16_le(data, entry + 4), 1u);
        EXPECT_EQ(u16_le(data, entry + 6), 32u);
        // The payload's length and its offset from the start of the file are untrusted until
        // starts_with_png has checked them against the file's size.
        const std::uint32_t length = u32_le(data, entry + 8);
        const std::uint32_t offset = u32_le(data, entry + 12);
        ASSERT_TRUE(starts_with_png(data, offset, length));
        expect_square_image(decode(data, offset, length), kSizes[i]);
    }
}

TEST(IconSet, IcnsElementsArePngOfTheirTypeSize) {
    struct Element {
        const char* type;
        int size;
    };
    constexpr std::array<Element, 7> kElements{{{"icp4", 16},
                                                {"icp5", 32},
                                                {"icp6", 64},
                                                {"ic07", 128},
                                                {"ic08", 256},
                                                {"ic09", 512},
                                                {"ic10", 1024}}};
    const Bytes data = read_file(kIconDir + "/icon.icns");
    constexpr std::size_t kHeaderSize = 8;
    ASSERT_GE(data.size(), kHeaderSize);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 4), "icns");
    // The length in the file header counts the whole file, its own eight bytes included.
    ASSERT_EQ(u32_be(data, 4), data.size());

    std::size_t at = kHeaderSize;
    for (const Element& element : kElements) {
        SCOPED_TRACE(element.type);
        ASSERT_LE(at + kHeaderSize, data.size());
        EXPECT_EQ(std::string(data.begin() + at, data.begin() + at + 4), element.type);
        const std::uint32_t length = u32_be(data, at + 4);
        // An element's length includes its eight-byte header. Requiring more than that keeps the
        // subtractions below from wrapping around.
        ASSERT_GT(length, kHeaderSize);
        ASSERT_TRUE(starts_with_png(data, at + kHeaderSize, length - kHeaderSize));
        expect_square_image(decode(data, at + kHeaderSize, length - kHeaderSize), element.size);
        // Moves to the next element's header: a first element at 8 with length 500 puts the second
        // at 508.
        at += length;
    }
    EXPECT_EQ(at, data.size()) << "trailing data after the last element";
}

}  // namespace
