#include "watch/folder_watcher.h"

#include "bridge/page_message.h"
#include "platform/channel.h"
#include "platform/fs_watcher.h"

namespace kestrova {

void run_folder_watcher(WatcherStart start) {
    // One channel item per batch the watcher read: a burst costs one hand-over and one
    // wake-up of this thread, not one per change.
    auto [sender, receiver] = platform::Channel<platform::WatchBatch>::make();
    auto watcher =
        platform::FsWatcher::create([sender = std::move(sender)](platform::WatchBatch batch) {
            sender.send(std::move(batch));
        });
    if (!watcher) return;
    if (!(*watcher)->watch(start.folder)) return;

    post_page_message(start.app, {{"type", "kestrova:watcher-started"},
                                  {"path", platform::display_text(start.folder)}});

    while (auto batch = receiver.recv()) {
        for (const platform::WatchItem& item : *batch) {
            const auto* event = std::get_if<platform::ChangeEvent>(&item);
            if (!event) continue;  // watcher errors are not the page's business
            platform::Json paths = platform::Json::array();
            for (const std::string& path : event->paths) {
                paths.push_back(platform::display_text(path));
            }
            post_page_message(start.app, {{"type", "kestrova:file-changed"},
                                          {"kind", platform::kind_text(event->kind)},
                                          {"paths", std::move(paths)}});
        }
    }
}

}  // namespace kestrova
