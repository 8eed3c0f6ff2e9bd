#pragma once

#include <string>

#include "platform/platform.h"

namespace kestrova {

// What a watcher thread starts with and owns from then on.
struct WatcherStart {
    platform::AppHandle app;
    std::string folder;  // the folder as the file system names it
};

// Body of a watcher thread: watch the folder recursively, post
// "kestrova:watcher-started" and then one "kestrova:file-changed" per change,
// in arrival order, until the process ends. Silent on every failure.
void run_folder_watcher(WatcherStart start);

}  // namespace kestrova
