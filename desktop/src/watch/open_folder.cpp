#include "watch/open_folder.h"

#include <thread>

#include "bridge/page_message.h"
#include "watch/folder_watcher.h"

namespace kestrova {

void run_open_folder(platform::AppHandle app) {
    auto picked = app.pick_folder();
    if (!picked || !picked.value()) return;
    std::string folder = std::move(*picked.value());

    post_page_message(
        app, {{"type", "kestrova:folder-opened"}, {"path", platform::display_text(folder)}});

    // The watcher gets the folder as the file system named it: a name that is
    // not valid UTF-8 is only shown with U+FFFD, never watched under it.
    std::thread(run_folder_watcher, WatcherStart{app, std::move(folder)}).detach();
}

}  // namespace kestrova
