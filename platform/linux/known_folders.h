#pragma once

// The user's folders by the XDG base-directory rules: $XDG_CONFIG_HOME,
// $XDG_DATA_HOME and $XDG_CACHE_HOME when they hold an absolute path, else
// the usual folders below $HOME ("/" when HOME is not absolute either), and
// $TMPDIR or /tmp. Read from the environment at each call.

#include "core/backend.h"

namespace platform::linux_backend {

Result<std::string> known_folder(KnownFolder folder);

}  // namespace platform::linux_backend
