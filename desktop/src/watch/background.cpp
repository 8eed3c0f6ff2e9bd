#include "watch/background.h"

#include <system_error>

#include "bridge/page_message.h"

namespace kestrova {

bool Background::open_folder(platform::AppHandle app) {
    std::vector<Flow> finished;
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // Flows that are over are joined here rather than piling up.
    std::erase_if(flows_, [&](Flow& flow) {
        if (!*flow.done) return false;
        finished.push_back(std::move(flow));
        return true;
    });
    for (Flow& flow : finished) flow.thread.join();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        flows_.push_back({std::thread([this, app = std::move(app), done] {
                              run_open_folder(app);
                              *done = true;
                          }),
                          done});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void Background::run_open_folder(platform::AppHandle app) {
    auto picked = app.pick_folder();
    if (!picked || !picked.value()) return;
    std::string folder = std::move(*picked.value());
    post_page_message(
        app, {{"type", "kestrova:folder-opened"}, {"path", platform::display_text(folder)}});
    // The watch gets the folder as the file system named it: a name that is
    // not valid UTF-8 is only shown with U+FFFD, never watched under it.
    (void)watch(std::move(app), std::move(folder));
}

platform::Result<> Background::watch(platform::AppHandle app, std::string folder) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return platform::make_error(platform::ErrorCode::Unavailable, "the program is ending");
    }
    auto watch = FolderWatch::start(std::move(app), std::move(folder));
    if (!watch) return watch.error();
    std::lock_guard lock(mutex_);
    // Stopped meanwhile: this watch ends here, outside the list.
    if (stopping_)
        return platform::make_error(platform::ErrorCode::Unavailable, "the program is ending");
    watches_.push_back(std::move(*watch));
    return {};
}

void Background::keep(std::shared_ptr<void> work) {
    std::lock_guard lock(mutex_);
    kept_.push_back(std::move(work));
}

void Background::stop() {
    std::vector<std::shared_ptr<void>> kept;
    std::vector<Flow> flows;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        kept.swap(kept_);
        flows.swap(flows_);
    }
    kept.clear();
    for (Flow& flow : flows) flow.thread.join();
    std::vector<std::unique_ptr<FolderWatch>> watches;
    {
        std::lock_guard lock(mutex_);
        watches.swap(watches_);
    }
    for (auto& watch : watches) watch.reset();
}

}  // namespace kestrova
