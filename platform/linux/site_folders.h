#pragma once

// The web view's folders on disk: where they are, whether they can be
// written, and a watch on the data folder while the program runs.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/site_storage.h"
#include "platform/result.h"

namespace platform::linux_backend {

struct SiteFolderPaths {
    std::string data;   // $XDG_DATA_HOME/<identifier>
    std::string cache;  // $XDG_CACHE_HOME/<identifier>
    // In the user's runtime folder (memory, gone at logout): the caches'
    // place when the cache folder cannot be written.
    std::string spare_cache;
};

// Fails for an identifier that cannot name a folder.
Result<SiteFolderPaths> site_folder_paths(const std::string& identifier);

// Creates the folder if it is missing, then creates, writes, syncs and
// removes a file in it. Nothing when all of that worked.
std::optional<UnwritableFolder> probe_folder(const std::string& folder);

struct ProbedFolders {
    SiteFoldersProbe probe;
    bool spare_cache_usable = false;  // tried only when the cache folder failed
};

ProbedFolders probe_site_folders(const SiteFolderPaths& paths);

// Looks at the data folder's file system every kDataFolderLookEvery, on a
// thread of its own; when little space is left or it turned read-only, tries
// a write. The first write that fails is reported, on that thread, and the
// watch ends.
class DataFolderWatch {
public:
    DataFolderWatch(std::string folder, std::function<void(UnwritableFolder)> unwritable);
    ~DataFolderWatch();
    DataFolderWatch(const DataFolderWatch&) = delete;
    DataFolderWatch& operator=(const DataFolderWatch&) = delete;

private:
    void run();

    const std::string folder_;
    const std::function<void(UnwritableFolder)> unwritable_;
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the rest is set
};

}  // namespace platform::linux_backend
