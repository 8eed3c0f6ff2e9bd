#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

struct DesktopNotification {
    std::string app_name;  // who is speaking, as the desktop shows it
    std::string title;
    std::string body;  // servers may read it as markup: '&', '<' and '>' escaped
};

// Shows `notification` the desktop's own way (Linux: the freedesktop
// notification service on the session bus) without waiting for it: returns at
// once, from any thread, and never blocks the UI thread. When it cannot be
// shown (no session bus, no notification service, a refusal), `failed` is
// called once with the reason: on Linux from the UI thread's main loop, where
// the bus answers. Windows has no such service here yet: `failed` is called at
// once, on the calling thread.
void show_desktop_notification(DesktopNotification notification, std::function<void(Error)> failed);

// `text` for a notification's body, its markup characters escaped.
std::string notification_body_text(std::string_view text);
// `text` as one plain line for standard error: line breaks and terminal
// controls (a folder's name may hold them) become spaces.
std::string one_plain_line(std::string text);

}  // namespace platform
