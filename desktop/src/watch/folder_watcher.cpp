#include "watch/folder_watcher.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "bridge/page_message.h"
#include "platform/channel.h"
#include "watch/limit_notice.h"

namespace kestrova {

namespace {

// One "kestrova:file-changed" message, written as the JSON library would write
// the object (keys in order, no spaces): every change costs one string, not a
// tree of them.
void append_message(std::string& out, const platform::ChangeEvent& event) {
    out += R"({"kind":")";
    out += platform::kind_text(event.kind);
    out += R"(","paths":[)";
    for (std::size_t i = 0; i < event.paths.size(); ++i) {
        if (i) out += ',';
        const std::string& path = event.paths[i];
        // Most paths are printable ASCII without quotes or backslashes, which
        // the library would write unchanged between quotes.
        if (std::all_of(path.begin(), path.end(),
                        [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
            out += '"';
            out += path;
            out += '"';
        } else {
            out += platform::Json(platform::display_text(path)).dump();
        }
    }
    out += R"(],"type":"kestrova:file-changed"})";
}

void forward(platform::AppHandle app, std::string folder,
             platform::Channel<platform::WatchBatch>::Receiver receiver) {
    post_page_message(
        app, {{"type", "kestrova:watcher-started"}, {"path", platform::display_text(folder)}});
    // One channel item per batch the watcher read, and one hand-over of its
    // messages to the UI thread: a burst costs one wake-up of this thread per
    // batch, not one per change.
    bool told_limit = false;
    while (auto batch = receiver.recv()) {
        std::vector<std::string> messages;
        messages.reserve(batch->size());
        for (const platform::WatchItem& item : *batch) {
            if (const auto* event = std::get_if<platform::ChangeEvent>(&item)) {
                append_message(messages.emplace_back(), *event);
            } else if (const auto* limit = std::get_if<platform::WatchLimitReached>(&item)) {
                // Changes in the folders left out would be lost without a word: the user
                // hears of it, once per watch (later reports only count more folders).
                if (!told_limit) tell_watch_limit(*limit);
                told_limit = true;
            }
            // Watcher errors are not the page's business.
        }
        if (!messages.empty()) post_page_message_texts(app, std::move(messages));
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
    if (auto watched = (*watcher)->watch(folder); !watched) {
        // The limit may be why: not even the folder itself fitted. The user hears of that
        // as of a watch the limit cut short.
        watcher->reset();  // the channel closes behind what the watcher sent
        while (auto batch = receiver.recv()) {
            for (const platform::WatchItem& item : *batch) {
                if (const auto* limit = std::get_if<platform::WatchLimitReached>(&item)) {
                    tell_watch_limit(*limit);
                    return watched.error();
                }
            }
        }
        return watched.error();
    }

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
