#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "watch/folder_watcher.h"

namespace kestrova {

// Owns the program's background work: the open-folder flows and every watch
// they start. Each folder the user picks is watched until stop() (the same
// folder twice is watched twice). Any thread.
class Background {
public:
    Background() = default;
    ~Background() { stop(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // On a thread of its own: ask for a folder, tell the page which one was
    // chosen, then watch it. Nothing happens on cancel. False when no thread
    // could be started; only this flow ends then.
    bool open_folder(platform::AppHandle app);
    // Watches `folder` until stop().
    platform::Result<> watch(platform::AppHandle app, std::string folder);
    // Keeps other work with threads of its own (which may call back into
    // this object) until stop(), which ends it first.
    void keep(std::shared_ptr<void> work);

    // The open-folder flows finish (a dialog still open counts as a cancel
    // once the run loop has ended), then the watches stop in the order they
    // began. Nothing new starts afterwards.
    void stop();

private:
    struct Flow {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void run_open_folder(platform::AppHandle app);

    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<void>> kept_;
    std::vector<Flow> flows_;
    std::vector<std::unique_ptr<FolderWatch>> watches_;
};

}  // namespace kestrova
