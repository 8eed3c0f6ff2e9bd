#pragma once

// The two tray backends; create_tray picks one and has checked the options already.

#include "tray.h"

namespace platform::linux_impl {

Result<std::unique_ptr<Tray>> create_status_notifier_tray(TrayOptions options);
Result<std::unique_ptr<Tray>> create_xembed_tray(TrayOptions options);

}  // namespace platform::linux_impl
