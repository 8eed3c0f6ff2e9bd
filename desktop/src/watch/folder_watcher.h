#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/fs_watcher.h"
#include "platform/platform.h"

namespace kestrova {

// One watched folder: the watcher, the channel its events arrive on and the
// thread that forwards them to the page. The watch ends when this object
// goes: the watcher stops, the channel closes behind its last event, and the
// forwarding thread ends after posting it. When the folder itself is deleted
// or moved, the watcher reports that once and stays quiet from then on; the
// thread waits, idle, until this object goes.
class FolderWatch {
public:
    // Watches `folder` (as the file system names it) and everything below
    // it; the thread posts "kestrova:watcher-started" and then one
    // "kestrova:file-changed" per change, in arrival order. Where the system's
    // watch limit leaves folders out, the watch goes on with the rest and the
    // user is told once (tell_watch_limit).
    static platform::Result<std::unique_ptr<FolderWatch>> start(platform::AppHandle app,
                                                                std::string folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

private:
    FolderWatch() = default;
    std::unique_ptr<platform::FsWatcher> watcher_;
    std::thread forwarder_;
};

}  // namespace kestrova
