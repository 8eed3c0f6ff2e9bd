#include "watch/folder_watcher.h"

#include <system_error>
#include <vector>

#include "bridge/page_message.h"
#include "platform/channel.h"

namespace kestrova {

namespace {

void forward(platform::AppHandle app, std::string folder,
             platform::Channel<platform::WatchBatch>::Receiver receiver) {
    post_page_message(
        app, {{"type", "kestrova:watcher-started"}, {"path", platform::display_text(folder)}});
    // One channel item per batch the watcher read: a burst costs one hand-over
    // and one wake-up of this thread, not one per change.
    std::vector<platform::Json> messages;
    while (auto batch = receiver.recv()) {
        messages.clear();
        messages.reserve(batch->size());
        for (const platform::WatchItem& item : *batch) {
            const auto* event = std::get_if<platform::ChangeEvent>(&item);
            if (!event) continue;  // watcher errors are not the page's business
            platform::Json paths = platform::Json::array();
            for (const std::string& path : event->paths)
                paths.push_back(platform::display_text(path));
            messages.push_back({{"type", "kestrova:file-changed"},
                                {"kind", platform::kind_text(event->kind)},
                                {"paths", std::move(paths)}});
        }
        // The batch's messages go to the page in one hand-over.
        if (!messages.empty()) post_page_messages(app, messages);
    }
}

}  // namespace

platform::Result<std::unique_ptr<FolderWatch>> FolderWatch::start(platform::AppHandle app,
                                                                  std::string folder) {
    auto [sender, receiver] = platform::Channel<platform::WatchBatch>::make();
    // The watcher's callback holds the only sender: once the watcher is gone,
    // the channel closes.
    auto watcher = platform::FsWatcher::create(
        [sender = std::make_shared<platform::Channel<platform::WatchBatch>::Sender>(
             std::move(sender))](platform::WatchBatch batch) { sender->send(std::move(batch)); });
    if (!watcher) return watcher.error();
    if (auto watched = (*watcher)->watch(folder); !watched) return watched.error();

    std::unique_ptr<FolderWatch> watch(new FolderWatch);
    watch->watcher_ = std::move(*watcher);
    try {
        watch->forwarder_ =
            std::thread(forward, std::move(app), std::move(folder), std::move(receiver));
    } catch (const std::system_error& error) {
        return platform::make_error(platform::ErrorCode::Unavailable,
                                    std::string("cannot start a watch thread: ") + error.what());
    }
    return watch;
}

FolderWatch::~FolderWatch() {
    watcher_.reset();
    if (forwarder_.joinable()) forwarder_.join();
}

}  // namespace kestrova
