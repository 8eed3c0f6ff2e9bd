/*
 * Joins a watched folder with a relative path and gives each kind of change its fixed text.
 */
#include "platform/fs_watcher.h"

#include "core/paths.h"

namespace platform {

// An empty folder still gets a separator, so "" and "a" give "/a" where the native separator is
// '/'.
std::string watch_path(std::string_view folder, std::string_view relative) {
    const char separator = paths::separator(paths::kNative);
    std::string out;
    out.reserve(folder.size() + 1 + relative.size());
    out.append(folder);
    // A folder given with a trailing separator (a root, say) keeps just the one.
    if (out.empty() || (out.back() != separator && out.back() != '/')) out.push_back(separator);
    out.append(relative);
    return out;
}

std::string_view kind_text(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::Create: return "Create(Any)";
        case ChangeKind::Remove: return "Remove(Any)";
        case ChangeKind::Modify: return "Modify(Any)";
        case ChangeKind::RenameFrom: return "Modify(Name(From))";
        case ChangeKind::RenameTo: return "Modify(Name(To))";
    }
    // A value outside the enumerators is reported as a general modification.
    return "Modify(Any)";
}

}  // namespace platform
