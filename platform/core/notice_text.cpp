/*
 * Makes text fit for a notification: `&`, `<` and `>` become entities, control characters become
 * spaces.
 */
#include <algorithm>

#include "platform/desktop_notification.h"

namespace platform {

std::string notification_body_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string one_plain_line(std::string text) {
    // The cast keeps UTF-8 bytes, negative where char is signed, from passing the `< 0x20` test.
    std::replace_if(
        text.begin(), text.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
    return text;
}

}  // namespace platform
