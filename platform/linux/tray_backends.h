#pragma once

// The two tray backends; create_tray picks one and has checked the options already.

#include <gio/gio.h>

#include "linux/tray.h"

namespace platform::linux_backend {

// `bus` is the session bus; the item takes a reference of its own.
Result<std::unique_ptr<Tray>> create_status_notifier_tray(TrayOptions options,
                                                          GDBusConnection* bus);
Result<std::unique_ptr<Tray>> create_xembed_tray(TrayOptions options);

}  // namespace platform::linux_backend
