/*
 * Guards the way from a page's raw text to a Json value, and words the refusals.
 * check_request_text has to come before parse_request, because the parser itself recurses or
 * allocates as the text demands. printable_name makes a name chosen by a page fit to stand in an
 * error text.
 */
#include "core/request_limits.h"

#include <algorithm>
#include <string>

namespace platform {

Result<> check_request_text(std::string_view text) {
    // Tested first, which bounds the scan below to 12288 bytes.
    if (text.size() > kMaxRequestBytes)
        return make_error(
            ErrorCode::InvalidArguments,
            "bridge request too large: over " + std::to_string(kMaxRequestBytes) + " bytes");
    // Both kinds of bracket share one counter and need not match: wrong pairs are left to the
    // parser.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Steps over the escaped character, so that \" does not end the string and brackets
            // after it are not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxRequestDepth)
                return make_error(ErrorCode::InvalidArguments,
                                  "bridge request nested too deeply: over " +
                                      std::to_string(kMaxRequestDepth) + " levels");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return {};
}

Result<Json> parse_request(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        // The library's text ends with the token it last read, which is the
        // page's and may be huge: keep only what went wrong and where.
        std::string what = e.what();
        const auto dash = what.find(" - ");
        if (dash != std::string::npos) what.erase(0, dash + 3);
        if (const auto last = what.find("; last read"); last != std::string::npos) what.erase(last);
        if (what.size() > 160) what.resize(160);
        return make_error(ErrorCode::InvalidArguments, "malformed bridge request: " + what +
                                                           " at byte " + std::to_string(e.byte));
    } catch (const Json::exception&) {
        return make_error(ErrorCode::InvalidArguments, "malformed bridge request");
    }
}

std::string printable_name(std::string_view name) {
    constexpr std::size_t kShown = 48;
    const bool plain =
        !name.empty() && name.size() <= kShown && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '.' || c == '-';
        });
    if (plain) return std::string(name);
    // A code point takes at most four bytes in UTF-8, so 192 bytes are enough for the 48 shown,
    // and a huge name is not converted whole.
    const bool cut = name.size() > kShown * 4;
    // display_text turns broken UTF-8 into U+FFFD; the JSON writer escapes
    // quotes, backslashes and control characters (NUL included).
    std::string text = display_text(name.substr(0, kShown * 4));
    // Cut by code points, not bytes.
    std::size_t points = 0, at = 0;
    for (; at < text.size(); ++at) {
        // Bytes of the form 10xxxxxx continue a code point and are not counted. The loop stops at
        // the first byte of the 49th, so the cut never splits one.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && points++ == kShown) break;
    }
    const bool shortened = cut || at < text.size();
    text.resize(at);
    std::string quoted = to_json_text(Json(text)).value_or("\"\"");
    if (shortened) quoted += "…";
    return quoted;
}

}  // namespace platform
