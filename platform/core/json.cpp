/*
 * Produces well-formed UTF-8 text in two ways: a JSON value is written strictly or not at all,
 * while display text keeps its good sequences and gets a replacement mark for each byte that fits
 * none.
 */
#include "platform/json.h"

namespace platform {

std::optional<std::string> to_json_text(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there
// cannot start one (RFC 3629: no overlongs, no surrogates, nothing above
// U+10FFFF).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // E0 80 80 would be an overlong U+0000 and ED A0 80 the surrogate U+D800, so these lead
        // bytes narrow the second byte's range.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Has to come before the reads below, which would run past the end. A cut-off E2 82 ends up as
    // two marks, since 82 cannot start a sequence either.
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return len;
}

}  // namespace

std::string display_text(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) {
            out += kReplacement;
            // One byte only, so that a good character right behind survives: C3 41 gives a mark
            // and then "A".
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace platform
