#pragma once

#include "platform/platform.h"

namespace kestrova {

// Body of an open-folder thread: ask for a folder, tell the page which one was
// chosen, then start a watcher thread for it. Nothing happens on cancel.
void run_open_folder(platform::AppHandle app);

}  // namespace kestrova
