#include "platform/fs_watcher.h"

namespace platform {

std::string_view kind_text(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::Create: return "Create(Any)";
        case ChangeKind::Remove: return "Remove(Any)";
        case ChangeKind::Modify: return "Modify(Any)";
        case ChangeKind::RenameFrom: return "Modify(Name(From))";
        case ChangeKind::RenameTo: return "Modify(Name(To))";
    }
    return "Modify(Any)";
}

}  // namespace platform
