// The Windows file-system watcher (ReadDirectoryChangesW) is not written yet.
// Until it is, asking for one fails like any watcher that cannot start: a
// folder the user opens is announced to the page, and no watch follows.

#include "platform/fs_watcher.h"

namespace platform {

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(Callback) {
    return make_error(ErrorCode::Unavailable, "this build has no file-system watcher yet");
}

}  // namespace platform
