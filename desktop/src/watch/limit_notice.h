#pragma once

#include <cstdint>
#include <string>

#include "platform/fs_watcher.h"

namespace kestrova {

// What the user is told when the system's limit on watches keeps folders out
// of a watch: which folder, how many of its folders, the limit in force and
// how to raise it.
struct LimitNotice {
    std::string title;
    std::string body;  // for the desktop notification (its markup escaped)
    std::string line;  // for standard error, one line
};

LimitNotice limit_notice(const platform::WatchLimitReached& report);

// A limit that would take the whole tree, with room to grow: a power of two,
// at least 524,288.
uint64_t suggested_watch_limit(const platform::WatchLimitReached& report);

// Shows the notice as a desktop notification, or, where none can be shown,
// writes its line to standard error. Returns at once; any thread.
void tell_watch_limit(const platform::WatchLimitReached& report);

}  // namespace kestrova
