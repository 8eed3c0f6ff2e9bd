/*
 * Answers a notification request by passing an Unavailable error to the callback before returning,
 * if there is one.
 */
#include "platform/desktop_notification.h"

#include <utility>

namespace platform {

void show_desktop_notification(DesktopNotification, std::function<void(Error)> failed) {
    if (failed) {
        failed(make_error(ErrorCode::Unavailable,
                          "desktop notifications are not built for Windows yet"));
    }
}

}  // namespace platform
