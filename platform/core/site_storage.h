#pragma once

// The web view's own folders (site data, caches) and what happens when the
// system will not let them be written: what the program then does, when a
// running program looks again, and what the user is told.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A folder that could not be written, and why, in the system's own words
// ("No space left on device").
struct UnwritableFolder {
    std::string folder;
    std::string reason;
};

// What a backend found when it tried writing in both folders at start-up.
struct SiteFoldersProbe {
    std::optional<UnwritableFolder> data;
    std::optional<UnwritableFolder> cache;
};

struct SiteFoldersPlan {
    // Otherwise the web view runs without the cache folder (somewhere that
    // is not kept, or without caches on disk at all).
    bool use_cache_folder = true;
    // Whether a running program keeps an eye on the data folder: not once
    // the user has been told that it cannot be written.
    bool watch_data_folder = true;
};

SiteFoldersPlan plan_site_folders(const SiteFoldersProbe& probe);

// A probe writes this much: one page of the engine's databases.
inline constexpr std::size_t kProbeBytes = 4096;

// A running program looks at the space left on the data folder's file system
// this often (a statvfs or its like: no disk access), and only when little
// is left or the file system turned read-only does it try a write.
inline constexpr std::chrono::milliseconds kDataFolderLookEvery{2000};
inline constexpr std::uint64_t kLowSpaceBytes = 1 << 20;

bool worth_probing(std::uint64_t available_bytes, bool read_only);

struct StorageNotice {
    std::string title;
    std::string body;  // for the desktop notification (its markup escaped)
    std::string line;  // for standard error, one line
};

// What the user is told, once, when the data folder cannot be written.
StorageNotice data_folder_notice(std::string_view product_name, const UnwritableFolder& problem);

// The line on standard error when the cache folder cannot be written. The
// page does not suffer for it, so the user is not interrupted.
std::string cache_folder_line(std::string_view product_name, const UnwritableFolder& problem);

}  // namespace platform
