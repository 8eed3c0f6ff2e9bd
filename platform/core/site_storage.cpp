#include "core/site_storage.h"

#include <algorithm>

namespace platform {

namespace {

// Notification servers may read the body as markup.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// A folder name may hold line breaks or terminal controls: the line stays one
// plain line.
std::string one_line(std::string text) {
    std::replace_if(
        text.begin(), text.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
    return text;
}

}  // namespace

SiteFoldersPlan plan_site_folders(const SiteFoldersProbe& probe) {
    return {.use_cache_folder = !probe.cache, .watch_data_folder = !probe.data};
}

bool worth_probing(std::uint64_t available_bytes, bool read_only) {
    return read_only || available_bytes < kLowSpaceBytes;
}

StorageNotice data_folder_notice(std::string_view product_name, const UnwritableFolder& problem) {
    const std::string product(product_name);
    const std::string what = "cannot save site data in " + problem.folder + " (" + problem.reason +
                             "): what the page stores now will not be kept.";
    return {.title = "Site data will not be kept",
            .body = escaped(product + " " + what +
                            " To keep it, make room on that disk or make the folder "
                            "writable, and start " +
                            product + " again."),
            .line = one_line(product + ": " + what)};
}

std::string cache_folder_line(std::string_view product_name, const UnwritableFolder& problem) {
    return one_line(std::string(product_name) + ": cannot use the cache folder " + problem.folder +
                    " (" + problem.reason + "); running without it.");
}

}  // namespace platform
