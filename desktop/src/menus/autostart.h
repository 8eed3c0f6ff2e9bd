#pragma once

#include "platform/platform.h"

namespace kestrova {

// The login-item state for the tray's check mark: not registered when it
// cannot be read.
bool autostart_state_or_false(const platform::AppHandle& app);

// The tray item's action: flips the registration the service reports now
// (a failed query counts as not registered), then tells the hosted page the
// state read back, {"enabled": bool, "type": "kestrova:autostart-changed"},
// whatever became of the change, and returns that state. A failed change is
// reported on standard error.
bool toggle_autostart(const platform::AppHandle& app);

// get_autostart, set_autostart {enabled: boolean} and toggle_devtools.
platform::CommandTable autostart_commands();

}  // namespace kestrova
