// Build-time helper for the application icon set.
//
//   icongen SOURCE.svg OUTDIR
//       Renders the vector source at every size we ship and writes 32x32.png, 128x128.png,
//       128x128@2x.png, icon.ico and icon.icns into OUTDIR.
//
//   icongen --embed-rgba ICON32.png OUTPUT.cpp
//       Writes a C++ source defining kestrova::kDefaultWindowIconRgba so the shell has a
//       window icon even when no icon theme or installed file is available.
//
// Each size is rasterised from the SVG directly rather than downscaled from one bitmap, so the
// small sizes stay crisp.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GFree {
    void operator()(gchar* data) const { g_free(data); }
};

using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GBufferPtr = std::unique_ptr<gchar, GFree>;

using Bytes = std::vector<unsigned char>;

// A failure carries only the message shown to whoever ran the build.
using Error = std::optional<std::string>;

template <typename T>
struct Result {
    std::optional<T> value;
    std::string error;

    static Result ok(T v) { return Result{std::move(v), {}}; }
    static Result fail(std::string message) { return Result{std::nullopt, std::move(message)}; }
};

constexpr int kEmbedSize = 32;
constexpr std::size_t kEmbedBytes = kEmbedSize * kEmbedSize * 4;

struct IcoEntry {
    int size;
};
constexpr std::array<IcoEntry, 6> kIcoEntries{{{16}, {24}, {32}, {48}, {64}, {256}}};

struct IcnsEntry {
    std::array<char, 4> type;
    int size;
};
constexpr std::array<IcnsEntry, 7> kIcnsEntries{{
    {{'i', 'c', 'p', '4'}, 16},
    {{'i', 'c', 'p', '5'}, 32},
    {{'i', 'c', 'p', '6'}, 64},
    {{'i', 'c', '0', '7'}, 128},
    {{'i', 'c', '0', '8'}, 256},
    {{'i', 'c', '0', '9'}, 512},
    {{'i', 'c', '1', '0'}, 1024},
}};

struct PngFile {
    const char* name;
    int size;
};
constexpr std::array<PngFile, 3> kPngFiles{{
    {"32x32.png", 32},
    {"128x128.png", 128},
    {"128x128@2x.png", 256},
}};

std::string take_message(GError* raw) {
    GErrorPtr error(raw);
    return error ? std::string(error->message) : std::string("unknown error");
}

Result<PixbufPtr> render(const std::string& svg_path, int size) {
    GError* raw_error = nullptr;
    PixbufPtr pixbuf(gdk_pixbuf_new_from_file_at_size(svg_path.c_str(), size, size, &raw_error));
    if (!pixbuf) {
        return Result<PixbufPtr>::fail("cannot render " + svg_path + " at " + std::to_string(size) +
                                       "px: " + take_message(raw_error));
    }
    // The loader keeps the aspect ratio, so a non-square source would silently yield icons of
    // the wrong shape; refuse it instead.
    const int width = gdk_pixbuf_get_width(pixbuf.get());
    const int height = gdk_pixbuf_get_height(pixbuf.get());
    if (width != size || height != size) {
        return Result<PixbufPtr>::fail(svg_path + " rendered as " + std::to_string(width) + "x" +
                                       std::to_string(height) + " instead of " +
                                       std::to_string(size) + "x" + std::to_string(size) +
                                       "; the source image must be square");
    }
    return Result<PixbufPtr>::ok(std::move(pixbuf));
}

Result<Bytes> encode_png(GdkPixbuf* pixbuf) {
    gchar* raw_buffer = nullptr;
    gsize length = 0;
    GError* raw_error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &raw_buffer, &length, "png", &raw_error, nullptr)) {
        return Result<Bytes>::fail("cannot encode PNG: " + take_message(raw_error));
    }
    GBufferPtr buffer(raw_buffer);
    const auto* begin = reinterpret_cast<const unsigned char*>(buffer.get());
    return Result<Bytes>::ok(Bytes(begin, begin + length));
}

Result<Bytes> render_png(const std::string& svg_path, int size) {
    auto pixbuf = render(svg_path, size);
    if (!pixbuf.value) return Result<Bytes>::fail(pixbuf.error);
    return encode_png(pixbuf.value->get());
}

// Writes through a sibling temporary file so an interrupted run never leaves a truncated icon
// (or a truncated generated source) that a later build would pick up as valid.
Error write_file(const std::filesystem::path& path, std::span<const unsigned char> data) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return "cannot open " + temporary.string() + " for writing";
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
        out.close();
        if (!out) return "cannot write " + temporary.string();
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) return "cannot replace " + path.string() + ": " + ec.message();
    return std::nullopt;
}

void put_u16_le(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<unsigned char>(value & 0xff));
    out.push_back(static_cast<unsigned char>((value >> 8) & 0xff));
}

void put_u32_le(Bytes& out, std::uint32_t value) {
    put_u16_le(out, value & 0xffff);
    put_u16_le(out, value >> 16);
}

void put_u32_be(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<unsigned char>((value >> shift) & 0xff));
    }
}

// ICO with PNG-compressed images: a 6-byte ICONDIR, one 16-byte ICONDIRENTRY per image, then the
// PNG streams back to back. A dimension of 256 is stored as 0 in the one-byte fields.
Result<Bytes> build_ico(const std::string& svg_path) {
    std::vector<Bytes> images;
    for (const auto& entry : kIcoEntries) {
        auto png = render_png(svg_path, entry.size);
        if (!png.value) return Result<Bytes>::fail(png.error);
        images.push_back(std::move(*png.value));
    }

    constexpr std::uint32_t kDirSize = 6;
    constexpr std::uint32_t kEntrySize = 16;
    Bytes out;
    put_u16_le(out, 0);  // reserved
    put_u16_le(out, 1);  // resource type: icon
    put_u16_le(out, static_cast<std::uint32_t>(images.size()));

    std::uint32_t offset = kDirSize + kEntrySize * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const auto dimension = static_cast<unsigned char>(kIcoEntries[i].size & 0xff);
        const auto length = static_cast<std::uint32_t>(images[i].size());
        out.push_back(dimension);  // width
        out.push_back(dimension);  // height
        out.push_back(0);          // palette size: none
        out.push_back(0);          // reserved
        put_u16_le(out, 1);        // colour planes
        put_u16_le(out, 32);       // bits per pixel
        put_u32_le(out, length);
        put_u32_le(out, offset);
        offset += length;
    }
    for (const auto& image : images) out.insert(out.end(), image.begin(), image.end());
    return Result<Bytes>::ok(std::move(out));
}

// ICNS: big-endian 'icns' magic and total length, then (type, length including the 8-byte
// element header, PNG data) for each size.
Result<Bytes> build_icns(const std::string& svg_path) {
    Bytes body;
    for (const auto& entry : kIcnsEntries) {
        auto png = render_png(svg_path, entry.size);
        if (!png.value) return Result<Bytes>::fail(png.error);
        body.insert(body.end(), entry.type.begin(), entry.type.end());
        put_u32_be(body, static_cast<std::uint32_t>(png.value->size() + 8));
        body.insert(body.end(), png.value->begin(), png.value->end());
    }

    Bytes out{'i', 'c', 'n', 's'};
    put_u32_be(out, static_cast<std::uint32_t>(body.size() + 8));
    out.insert(out.end(), body.begin(), body.end());
    return Result<Bytes>::ok(std::move(out));
}

Error generate_icon_set(const std::string& svg_path, const std::filesystem::path& out_dir) {
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    if (ec) return "cannot create " + out_dir.string() + ": " + ec.message();

    for (const auto& file : kPngFiles) {
        auto png = render_png(svg_path, file.size);
        if (!png.value) return png.error;
        if (auto error = write_file(out_dir / file.name, *png.value)) return error;
    }
    auto ico = build_ico(svg_path);
    if (!ico.value) return ico.error;
    if (auto error = write_file(out_dir / "icon.ico", *ico.value)) return error;

    auto icns = build_icns(svg_path);
    if (!icns.value) return icns.error;
    return write_file(out_dir / "icon.icns", *icns.value);
}

// Flattens the pixbuf into tightly packed straight RGBA. gdk-pixbuf already stores alpha
// unpremultiplied, but rows may be padded, so copy row by row.
Result<Bytes> load_rgba32(const std::string& png_path) {
    GError* raw_error = nullptr;
    PixbufPtr pixbuf(gdk_pixbuf_new_from_file(png_path.c_str(), &raw_error));
    if (!pixbuf) {
        return Result<Bytes>::fail("cannot load " + png_path + ": " + take_message(raw_error));
    }
    const int width = gdk_pixbuf_get_width(pixbuf.get());
    const int height = gdk_pixbuf_get_height(pixbuf.get());
    if (width != kEmbedSize || height != kEmbedSize) {
        return Result<Bytes>::fail(png_path + " is " + std::to_string(width) + "x" +
                                   std::to_string(height) + ", expected " +
                                   std::to_string(kEmbedSize) + "x" + std::to_string(kEmbedSize));
    }
    if (gdk_pixbuf_get_colorspace(pixbuf.get()) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8) {
        return Result<Bytes>::fail(png_path + " is not 8-bit RGB");
    }
    if (!gdk_pixbuf_get_has_alpha(pixbuf.get())) {
        PixbufPtr with_alpha(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
        if (!with_alpha) return Result<Bytes>::fail("cannot add alpha to " + png_path);
        pixbuf = std::move(with_alpha);
    }
    if (gdk_pixbuf_get_n_channels(pixbuf.get()) != 4) {
        return Result<Bytes>::fail(png_path + " has an unexpected channel layout");
    }

    const int rowstride = gdk_pixbuf_get_rowstride(pixbuf.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    constexpr std::size_t kRowBytes = kEmbedSize * 4;
    Bytes rgba;
    rgba.reserve(kEmbedBytes);
    for (int y = 0; y < kEmbedSize; ++y) {
        const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * rowstride;
        rgba.insert(rgba.end(), row, row + kRowBytes);
    }
    return Result<Bytes>::ok(std::move(rgba));
}

std::string render_embed_source(const Bytes& rgba, const std::string& png_path) {
    std::string source;
    source += "// Generated by icongen from " +
              std::filesystem::path(png_path).filename().string() + ". Do not edit.\n";
    source += "#include \"shell/default_icon.h\"\n\n";
    source += "namespace kestrova {\n\n";
    source +=
        "const unsigned char kDefaultWindowIconRgba[" + std::to_string(kEmbedBytes) + "] = {\n";
    constexpr std::size_t kPerLine = 16;
    char hex[8];
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        if (i % kPerLine == 0) source += "   ";
        std::snprintf(hex, sizeof hex, " 0x%02x,", rgba[i]);
        source += hex;
        if (i % kPerLine == kPerLine - 1) source += "\n";
    }
    source += "};\n\n}  // namespace kestrova\n";
    return source;
}

Error embed_rgba(const std::string& png_path, const std::filesystem::path& out_path) {
    auto rgba = load_rgba32(png_path);
    if (!rgba.value) return rgba.error;
    const std::string source = render_embed_source(*rgba.value, png_path);
    if (out_path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(out_path.parent_path(), ec);
        if (ec) return "cannot create " + out_path.parent_path().string() + ": " + ec.message();
    }
    return write_file(
        out_path, std::span(reinterpret_cast<const unsigned char*>(source.data()), source.size()));
}

void print_usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s SOURCE.svg OUTDIR\n"
                 "       %s --embed-rgba ICON32.png OUTPUT.cpp\n",
                 program, program);
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "icongen";
    Error error;
    if (argc == 4 && std::string_view(argv[1]) == "--embed-rgba") {
        error = embed_rgba(argv[2], argv[3]);
    } else if (argc == 3 && std::string_view(argv[1]).substr(0, 2) != "--") {
        error = generate_icon_set(argv[1], argv[2]);
    } else {
        print_usage(program);
        return 2;
    }
    if (error) {
        std::fprintf(stderr, "icongen: %s\n", error->c_str());
        return 1;
    }
    return 0;
}
