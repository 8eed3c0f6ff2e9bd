#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace platform {

enum class ChangeKind { Create, Remove, Modify, RenameFrom, RenameTo };

// "Create(Any)", "Remove(Any)", "Modify(Any)", "Modify(Name(From))",
// "Modify(Name(To))".
std::string_view kind_text(ChangeKind kind);

// One change below a watched folder. `paths` holds exactly one path: the
// watched folder as given to watch() joined with the entry's relative path as
// watch_path() joins them. Linux: the system's bytes (not necessarily UTF-8);
// Windows: UTF-8, converted from the system's UTF-16 (an unpaired surrogate
// becomes U+FFFD), with '\' between parts.
struct ChangeEvent {
    ChangeKind kind;
    std::vector<std::string> paths;
};

// `folder`, the platform's separator (unless `folder` already ends with one)
// and `relative`, which uses the platform's separators already.
std::string watch_path(std::string_view folder, std::string_view relative);

// Folders below a watched folder that the system's limit on watches kept out of
// the watch (Linux: inotify's, one watch per folder): nothing that happens in
// them is reported. The folders nearest the watched one are watched first.
// Sent when a watch begins without them (before watch() returns) and again
// whenever folders made later join them; also, all of the tree counted, when
// not even the folder itself fits and watch() fails. Windows watches a tree
// with one handle and never sends it.
struct WatchLimitReached {
    std::string folder;      // the watched folder, as given to watch()
    uint64_t unwatched = 0;  // folders below it left unwatched so far, all told
    uint64_t limit = 0;      // the limit in force; 0 when it cannot be read
    std::string setting;     // the system setting that holds it
};

using WatchItem = std::variant<ChangeEvent, Error, WatchLimitReached>;

// What one read of the operating system's change records produced, in the
// order it reported them. Never empty.
using WatchBatch = std::vector<WatchItem>;

// Recursive file-system change watcher. Its own reader thread calls the
// callback once per batch of events and errors, so that whoever forwards them
// pays one hand-over per burst rather than one per change; the callback must
// not block.
class FsWatcher {
public:
    using Callback = std::function<void(WatchBatch)>;

    static Result<std::unique_ptr<FsWatcher>> create(Callback callback);

    virtual ~FsWatcher() = default;  // stops the reader and releases the callback

    // Watches `folder` and everything below it from now on. Where the system's
    // limit on watches is reached below `folder`, the watch keeps what it could
    // add and reports the rest (WatchLimitReached); only a folder that cannot be
    // watched itself is an error (reported too when the limit is the cause).
    virtual Result<> watch(const std::string& folder) = 0;
};

}  // namespace platform
