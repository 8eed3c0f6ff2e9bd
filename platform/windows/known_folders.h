#pragma once

// The user's folders as the system names them: the profile folder, the
// roaming application data (settings and data) and the local one (caches),
// and the temporary folder. Asked for at each call; any thread.

#include "core/backend.h"

namespace platform::windows_backend {

Result<std::string> known_folder(KnownFolder folder);

}  // namespace platform::windows_backend
