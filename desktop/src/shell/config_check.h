#pragma once

// Compile-time checks of the build's settings, so that a malformed service
// host or updater key stops the build with a message instead of shipping.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova::check {

constexpr bool is_host_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Lower-case labels joined by dots, each 1-63 characters, no leading or
// trailing hyphen, optionally ":port".
constexpr bool valid_service_host(std::string_view host) {
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5) return false;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return false;
        host = host.substr(0, colon);
    }
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label = host.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!is_host_label_char(c)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

constexpr int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

template <std::size_t N>
struct Bytes {
    std::array<char, N> data{};
    std::size_t size = 0;
};

// Strict Base64 (padding required, nothing else allowed).
template <std::size_t N>
constexpr std::optional<Bytes<N>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes<N> out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            if (c == '=') {
                if (i + 4 != text.size() || k < 2) return std::nullopt;
                v[k] = 0;
                ++pad;
            } else {
                if (pad) return std::nullopt;
                v[k] = base64_value(c);
                if (v[k] < 0) return std::nullopt;
            }
        }
        const std::uint32_t bits =
            (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        const char decoded[3] = {static_cast<char>((bits >> 16) & 0xFF),
                                 static_cast<char>((bits >> 8) & 0xFF),
                                 static_cast<char>(bits & 0xFF)};
        for (int k = 0; k < 3 - pad; ++k) {
            if (out.size == N) return std::nullopt;
            out.data[out.size++] = decoded[k];
        }
    }
    return out;
}

constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The Base64 text of a minisign public key file: a comment line naming the key
// id in 16 hex digits, then the Base64 of "Ed", the 8-byte key id (little
// endian) and the 32-byte Ed25519 key. The two ids must agree.
constexpr bool valid_minisign_pubkey(std::string_view base64) {
    if (base64.size() != 152) return false;
    const auto file = base64_decode<128>(base64);
    if (!file) return false;
    const std::string_view text(file->data.data(), file->size);
    constexpr std::string_view kComment = "untrusted comment: minisign public key ";
    if (!text.starts_with(kComment)) return false;
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return false;
    const std::string_view id_hex = text.substr(kComment.size(), newline - kComment.size());
    if (id_hex.size() != 16) return false;
    std::string_view key_line = text.substr(newline + 1);
    if (key_line.ends_with('\n')) key_line.remove_suffix(1);
    if (key_line.size() != 56) return false;
    const auto record = base64_decode<42>(key_line);
    if (!record || record->size != 42) return false;
    if (record->data[0] != 'E' || record->data[1] != 'd') return false;
    for (std::size_t i = 0; i < 8; ++i) {
        // The comment prints the id most significant byte first.
        const int hi = hex_value(id_hex[2 * (7 - i)]);
        const int lo = hex_value(id_hex[2 * (7 - i) + 1]);
        if (hi < 0 || lo < 0) return false;
        if (static_cast<unsigned char>(record->data[2 + i]) != hi * 16 + lo) return false;
    }
    return true;
}

}  // namespace kestrova::check
