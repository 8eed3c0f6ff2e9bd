/*
 * Turns start-up probe results and later free-space readings into decisions, and failed folders
 * into wording for the user; it keeps no state and does no disk access itself.
 */
#include "core/site_storage.h"

#include "platform/desktop_notification.h"
#include "platform/json.h"

namespace platform {

// The two results are independent: a failed cache probe leaves the data folder watched, and a
// failed data probe leaves the cache in use.
SiteFoldersPlan plan_site_folders(const SiteFoldersProbe& probe) {
    return {.use_cache_folder = !probe.cache, .watch_data_folder = !probe.data};
}

bool worth_probing(std::uint64_t available_bytes, bool read_only) {
    // The limit is exclusive: 1048575 bytes left gives true, 1048576 gives false unless the file
    // system is read-only.
    return read_only || available_bytes < kLowSpaceBytes;
}

StorageNotice data_folder_notice(std::string_view product_name, const UnwritableFolder& problem) {
    const std::string product(product_name);
    // A folder's name need not be UTF-8; a notification's text must be.
    const std::string what = "cannot save site data in " + display_text(problem.folder) + " (" +
                             problem.reason + "): what the page stores now will not be kept.";
    // Both texts share `what`, but only the body adds the advice.
    return {.title = "Site data will not be kept",
            .body = notification_body_text(product + " " + what +
                                           " To keep it, make room on that disk or make the folder "
                                           "writable, and start " +
                                           product + " again."),
            .line = one_plain_line(product + ": " + what)};
}

std::string cache_folder_line(std::string_view product_name, const UnwritableFolder& problem) {
    return one_plain_line(std::string(product_name) + ": cannot use the cache folder " +
                          display_text(problem.folder) + " (" + problem.reason +
                          "); running without it.");
}

}  // namespace platform
