// Recursive change watcher on inotify.
//
// One inotify instance per FsWatcher; every folder below a watched folder gets its own inotify
// watch. All bookkeeping (wd -> folder, the folder tree, scan results) is owned by the reader
// thread alone, so the hot path takes no lock: watch() hands its folder to the reader and waits
// for the answer.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/fs_watcher.h"

namespace platform {
namespace {

// IN_CLOSE_WRITE is left out on purpose: every write already raises IN_MODIFY, and reporting
// the close as well would announce one edit twice.
constexpr uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;
// Folders found inside the tree: never follow a symlink out of it.
constexpr uint32_t kSubfolderMask = kEventMask | IN_ONLYDIR | IN_DONT_FOLLOW;

constexpr size_t kBufferSize = 64 * 1024;
// Longest wait for the second half of a rename; see find_moved_to().
constexpr timespec kRenameWait = {0, 10'000'000};
constexpr size_t kMaxRecord = sizeof(inotify_event) + NAME_MAX + 1;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string errno_text(int err) {
    char buffer[256];
    return strerror_r(err, buffer, sizeof buffer);  // GNU flavour: returns the text
}

// Joins without doubling the separator when the watched folder was given with a trailing '/'.
void append_joined(std::string& out, std::string_view prefix, std::string_view name) {
    out.reserve(prefix.size() + 1 + name.size());
    out.append(prefix);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
}

std::string joined(std::string_view prefix, std::string_view name) {
    std::string out;
    append_joined(out, prefix, name);
    return out;
}

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool entry_is_folder(DIR* dir, const dirent* entry) {
    if (entry->d_type == DT_DIR) return true;
    if (entry->d_type != DT_UNKNOWN) return false;
    // Some file systems leave d_type empty; only then is a stat worth its cost.
    struct stat st;
    return ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
}

std::string watch_limit_text() {
    std::string limit = "unknown";
    if (FILE* file = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
        char line[32];
        if (std::fgets(line, sizeof line, file)) {
            limit = line;
            while (!limit.empty() && (limit.back() == '\n' || limit.back() == ' ')) {
                limit.pop_back();
            }
        }
        std::fclose(file);
    }
    return "the inotify watch limit was reached (fs.inotify.max_user_watches = " + limit + ")";
}

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using NameSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
using NameToWd = std::unordered_map<std::string, int, StringHash, std::equal_to<>>;

// A watched folder (or a watched plain file).
struct Node {
    int parent = -1;  // wd of the folder holding this one; -1 when only reachable as a root
    std::string name;
    std::vector<std::string> roots;     // watch() arguments naming this very folder
    std::vector<std::string> prefixes;  // every path it is reported under; almost always one
    NameToWd subfolders;
    // Names a scan has just reported as created. The kernel may still hold IN_CREATE records
    // for the same entries (they were made after the watch was added but before the scan read
    // the folder), and those must not announce the entry a second time.
    NameSet scanned;
    bool is_file = false;
};

class InotifyWatcher final : public FsWatcher {
public:
    InotifyWatcher(UniqueFd inotify, UniqueFd wake, Callback callback)
        : inotify_(std::move(inotify)), wake_(std::move(wake)), callback_(std::move(callback)) {}

    ~InotifyWatcher() override {
        stop_.store(true);
        signal_wake();
        if (reader_.joinable()) reader_.join();
    }

    Result<> start() {
        try {
            reader_ = std::thread([this] { run(); });
        } catch (const std::system_error& error) {
            return make_error(std::string("cannot start the file watcher thread: ") + error.what());
        }
        return {};
    }

    Result<> watch(const std::string& folder) override {
        if (std::this_thread::get_id() == reader_.get_id()) return add_root(folder);
        std::future<Result<>> answer;
        {
            std::lock_guard lock(requests_mutex_);
            if (reader_done_) return make_error("the file watcher has stopped");
            requests_.push_back(Request{folder, {}});
            answer = requests_.back().done.get_future();
        }
        requests_pending_.store(true);
        signal_wake();
        return answer.get();
    }

private:
    struct Request {
        std::string folder;
        std::promise<Result<>> done;
    };

    void signal_wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
    }

    void run() {
        pthread_setname_np(pthread_self(), "fs-watcher");
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        while (!stop_.load(std::memory_order_relaxed)) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                post_error("file watcher stopped: poll failed: " + errno_text(errno));
                break;
            }
            if (fds[1].revents != 0) {
                uint64_t count;
                [[maybe_unused]] ssize_t got = ::read(wake_.get(), &count, sizeof count);
                if (stop_.load()) break;
                serve_requests();
            }
            if (fds[0].revents != 0) read_records();
        }
        // A watch() racing with destruction must not wait forever.
        std::lock_guard lock(requests_mutex_);
        reader_done_ = true;
        for (Request& request : requests_) {
            request.done.set_value(make_error("the file watcher is shutting down"));
        }
        requests_.clear();
    }

    void serve_requests() {
        requests_pending_.store(false);
        std::deque<Request> batch;
        {
            std::lock_guard lock(requests_mutex_);
            batch.swap(requests_);
        }
        for (Request& request : batch) request.done.set_value(add_root(request.folder));
    }

    // ---- Reading -------------------------------------------------------------------------------

    void read_records() {
        while (!stop_.load(std::memory_order_relaxed)) {
            if (requests_pending_.load(std::memory_order_relaxed)) serve_requests();
            pos_ = 0;
            len_ = 0;
            if (!read_more()) {
                release_scanned();
                return;
            }
            const bool drained = last_drained_ == reads_;
            while (pos_ < len_) {
                const auto* record = reinterpret_cast<const inotify_event*>(buffer_ + pos_);
                const size_t size = sizeof(inotify_event) + record->len;
                handle(record);
                pos_ += size;  // handle() may have moved the unread records to the front
            }
            release_scanned();
            if (drained) return;
        }
    }

    // Appends whatever the kernel has queued to the buffer. Returns false when nothing came.
    bool read_more() {
        if (kBufferSize - len_ < kMaxRecord) {
            if (pos_ == 0) return false;
            std::memmove(buffer_, buffer_ + pos_, len_ - pos_);
            len_ -= pos_;
            pos_ = 0;
        }
        for (;;) {
            const uint64_t number = ++reads_;
            const size_t room = kBufferSize - len_;
            const ssize_t got = ::read(inotify_.get(), buffer_ + len_, room);
            if (got > 0) {
                len_ += static_cast<size_t>(got);
                // The kernel stops early only when its queue ran empty.
                if (room - static_cast<size_t>(got) >= kMaxRecord) last_drained_ = number;
                return true;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) {
                last_drained_ = number;
                return false;
            }
            if (got < 0) post_error("reading file change records failed: " + errno_text(errno));
            return false;
        }
    }

    // Once a read that began after a scan has found the kernel queue empty, every record that
    // could repeat what that scan reported has been handled; the scan's name sets can go.
    void release_scanned() {
        if (scanned_.empty()) return;
        size_t kept = 0;
        for (const auto& [wd, read_number] : scanned_) {
            if (read_number < last_drained_) {
                if (auto it = nodes_.find(wd); it != nodes_.end())
                    NameSet().swap(it->second.scanned);
            } else {
                scanned_[kept++] = {wd, read_number};
            }
        }
        scanned_.resize(kept);
    }

    void handle(const inotify_event* record) {
        const uint32_t mask = record->mask;
        if (mask == 0) return;  // second half of a rename, already reported
        if (mask & IN_Q_OVERFLOW) {
            post_error("the inotify event queue overflowed; some changes were not reported");
            return;
        }
        const auto it = nodes_.find(record->wd);
        if (it == nodes_.end()) return;  // a watch already let go of
        Node& node = it->second;
        if (mask & IN_IGNORED) {
            drop(record->wd, true);
            return;
        }
        if (record->len == 0) {
            handle_self(record->wd, node, mask);
            return;
        }
        const std::string_view name(record->name);  // NUL padded by the kernel
        const bool folder = (mask & IN_ISDIR) != 0;
        if (mask & IN_CREATE) {
            on_appeared(record->wd, node, name, folder);
        } else if (mask & IN_DELETE) {
            forget_scanned(node, name);
            post(ChangeKind::Remove, node, name);
            if (folder) drop_subfolder(node, name, true);
        } else if (mask & (IN_MODIFY | IN_ATTRIB)) {
            post(ChangeKind::Modify, node, name);
        } else if (mask & IN_MOVED_FROM) {
            on_moved_from(record->wd, record->cookie, folder);
        } else if (mask & IN_MOVED_TO) {
            // Moved in from outside the tree. Unlike IN_CREATE this can also replace an entry
            // the scan reported, so a scanned name does not prove it was seen: report it.
            forget_scanned(node, name);
            on_appeared(record->wd, node, name, folder);
        }
    }

    void handle_self(int wd, Node& node, uint32_t mask) {
        if (node.roots.empty()) return;  // the parent folder's record reports it
        if (mask & (IN_MODIFY | IN_ATTRIB)) {
            for (const std::string& root : node.roots) post_path(ChangeKind::Modify, root);
        } else if (node.is_file && (mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
            for (const std::string& root : node.roots) post_path(ChangeKind::Remove, root);
            // The path now names something else (or nothing): stop following this file.
            if (mask & IN_MOVE_SELF) {
                ::inotify_rm_watch(inotify_.get(), wd);
                drop(wd, true);
            }
        }
    }

    void on_appeared(int wd, Node& node, std::string_view name, bool folder) {
        if (!node.scanned.empty()) {
            if (auto seen = node.scanned.find(name); seen != node.scanned.end()) {
                node.scanned.erase(seen);
                return;
            }
        }
        post(ChangeKind::Create, node, name);
        if (folder) add_new_folder(wd, name);
    }

    void on_moved_from(int from_wd, uint32_t cookie, bool folder) {
        const size_t to_pos = find_moved_to(cookie);
        // The lookahead may have shifted the buffer; read the record afresh.
        const auto* record = reinterpret_cast<const inotify_event*>(buffer_ + pos_);
        const std::string_view name(record->name);
        Node& from = nodes_.at(from_wd);
        forget_scanned(from, name);

        Node* to = nullptr;
        int to_wd = -1;
        std::string_view to_name;
        if (to_pos != 0) {
            auto* to_record = reinterpret_cast<inotify_event*>(buffer_ + to_pos);
            to_record->mask = 0;  // consumed here
            to_wd = to_record->wd;
            to_name = to_record->name;
            if (auto it = nodes_.find(to_wd); it != nodes_.end()) to = &it->second;
        }
        if (to == nullptr) {
            post(ChangeKind::Remove, from, name);
            if (folder) drop_subfolder(from, name, false);
            return;
        }
        forget_scanned(*to, to_name);
        post(ChangeKind::RenameFrom, from, name);
        post(ChangeKind::RenameTo, *to, to_name);
        if (folder) move_subfolder(from, name, to_wd, *to, to_name);
    }

    // Offset of the IN_MOVED_TO pairing with the record at pos_, or 0 when the entry left the
    // tree. Looks through the records already read, then at whatever the kernel has queued.
    //
    // The kernel queues the two halves of a rename one after the other from the renaming
    // thread, so a reader on another CPU can find the first half alone in the queue; under load
    // (the renaming thread preempted in between) that happened in about one run in five of a few
    // thousand renames. Only when the queue is empty right after a MOVED_FROM do we wait for
    // more, briefly, and stop at the first new record: that costs latency only for real moves
    // out of the tree, never for renames or other work.
    size_t find_moved_to(uint32_t cookie) {
        const auto* current = reinterpret_cast<const inotify_event*>(buffer_ + pos_);
        size_t scan = pos_ + sizeof(inotify_event) + current->len;
        bool waited = false;
        for (;;) {
            while (scan < len_) {
                const auto* record = reinterpret_cast<const inotify_event*>(buffer_ + scan);
                if ((record->mask & IN_MOVED_TO) && record->cookie == cookie) return scan;
                scan += sizeof(inotify_event) + record->len;
            }
            const size_t before = pos_;
            if (read_more()) {
                scan -= before - pos_;
                continue;
            }
            if (waited || kBufferSize - (len_ - pos_) < kMaxRecord) return 0;
            waited = true;
            pollfd fd = {inotify_.get(), POLLIN, 0};
            if (::ppoll(&fd, 1, &kRenameWait, nullptr) <= 0) return 0;
        }
    }

    static void forget_scanned(Node& node, std::string_view name) {
        if (node.scanned.empty()) return;
        if (auto it = node.scanned.find(name); it != node.scanned.end()) node.scanned.erase(it);
    }

    // ---- Posting -------------------------------------------------------------------------------

    void post(ChangeKind kind, const Node& node, std::string_view name) {
        for (const std::string& prefix : node.prefixes) {
            std::vector<std::string> paths(1);
            append_joined(paths[0], prefix, name);
            deliver(WatchItem(ChangeEvent{kind, std::move(paths)}));
        }
    }

    void post_path(ChangeKind kind, const std::string& path) {
        deliver(WatchItem(ChangeEvent{kind, std::vector<std::string>(1, path)}));
    }

    void post_error(std::string message) { deliver(WatchItem(Error{std::move(message)})); }

    void deliver(WatchItem item) {
        try {
            callback_(std::move(item));
        } catch (...) {
            // A throwing callback must not take the reader thread (and the program) down.
        }
    }

    // ---- Tree bookkeeping ----------------------------------------------------------------------

    void refresh_prefixes(int top) {
        std::vector<int> pending{top};
        while (!pending.empty()) {
            const int wd = pending.back();
            pending.pop_back();
            Node& node = nodes_.at(wd);
            node.prefixes = node.roots;
            if (node.parent >= 0) {
                for (const std::string& prefix : nodes_.at(node.parent).prefixes) {
                    node.prefixes.push_back(joined(prefix, node.name));
                }
            }
            for (const auto& [name, child] : node.subfolders) pending.push_back(child);
        }
    }

    bool is_ancestor_or_self(int wd, int of) const {
        for (int depth = 0; of >= 0 && depth < 4096; ++depth) {
            if (of == wd) return true;
            const auto it = nodes_.find(of);
            if (it == nodes_.end()) return false;
            of = it->second.parent;
        }
        return false;
    }

    // Hangs folder `wd` below `parent` as `name`. False when that would make a second place
    // or a loop for it (bind mounts can show a folder inside itself): do not descend then.
    bool link(int wd, int parent, std::string_view name) {
        Node& node = nodes_[wd];
        if (node.parent == parent && node.name == name) return true;
        if (node.parent >= 0 || is_ancestor_or_self(wd, parent)) return false;
        node.parent = parent;
        node.name.assign(name);
        nodes_.at(parent).subfolders.insert_or_assign(std::string(name), wd);
        refresh_prefixes(wd);
        return true;
    }

    // Forgets `top` and everything below it and lets go of their watches. Folders that are
    // themselves watched roots stay, merely cut loose from the outer tree, unless the kernel
    // already ended the top's watch (`top_gone`).
    void drop(int top, bool top_gone) {
        Node& first = nodes_.at(top);
        if (first.parent >= 0) {
            Node& parent = nodes_.at(first.parent);
            if (auto it = parent.subfolders.find(first.name);
                it != parent.subfolders.end() && it->second == top) {
                parent.subfolders.erase(it);
            }
        }
        std::vector<int> pending{top};
        while (!pending.empty()) {
            const int wd = pending.back();
            pending.pop_back();
            Node& node = nodes_.at(wd);
            if (!node.roots.empty() && wd != top) {
                node.parent = -1;
                node.name.clear();
                refresh_prefixes(wd);
                continue;
            }
            for (const auto& [name, child] : node.subfolders) pending.push_back(child);
            if (wd == top && top_gone) {
                nodes_.erase(wd);
                continue;
            }
            if (!node.roots.empty()) {  // the top itself is a root: keep it, detached
                node.parent = -1;
                node.name.clear();
                node.subfolders.clear();
                refresh_prefixes(wd);
                continue;
            }
            ::inotify_rm_watch(inotify_.get(), wd);
            nodes_.erase(wd);
        }
    }

    // `deleted`: the folder is gone, and with it the kernel's watch on it.
    void drop_subfolder(Node& node, std::string_view name, bool deleted) {
        if (auto it = node.subfolders.find(name); it != node.subfolders.end()) {
            drop(it->second, deleted);
        }
    }

    void move_subfolder(Node& from, std::string_view name, int to_wd, Node& to,
                        std::string_view to_name) {
        const auto it = from.subfolders.find(name);
        if (it == from.subfolders.end()) {
            // Never got to watch it (it was renamed before its creation was handled).
            add_new_folder(to_wd, to_name);
            return;
        }
        const int wd = it->second;
        from.subfolders.erase(it);
        Node& node = nodes_.at(wd);
        node.parent = to_wd;
        node.name.assign(to_name);
        to.subfolders.insert_or_assign(std::string(to_name), wd);
        refresh_prefixes(wd);
    }

    int add_subfolder_watch(const std::string& path) {
        const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kSubfolderMask);
        if (wd < 0 && errno == ENOSPC) {
            post_error("cannot watch '" + path + "': " + watch_limit_text());
        }
        return wd;
    }

    // A folder appeared in the tree (created or moved in): watch it first, then report what it
    // already holds, so that nothing made in between goes unseen.
    void add_new_folder(int parent, std::string_view name) {
        const std::string path = joined(nodes_.at(parent).prefixes.front(), name);
        const int wd = add_subfolder_watch(path);
        if (wd < 0 || !link(wd, parent, name)) return;
        std::vector<int> pending{wd};
        while (!pending.empty()) {
            const int current = pending.back();
            pending.pop_back();
            Node& node = nodes_.at(current);
            const std::string& folder_path = node.prefixes.front();
            DirHandle dir(::opendir(folder_path.c_str()));
            if (!dir) continue;
            while (const dirent* entry = ::readdir(dir.get())) {
                if (is_dot_or_dotdot(entry->d_name)) continue;
                const std::string_view entry_name(entry->d_name);
                post(ChangeKind::Create, node, entry_name);
                node.scanned.emplace(entry_name);
                if (!entry_is_folder(dir.get(), entry)) continue;
                const int child = add_subfolder_watch(joined(folder_path, entry_name));
                if (child >= 0 && link(child, current, entry_name)) pending.push_back(child);
            }
            if (!node.scanned.empty()) scanned_.emplace_back(current, reads_);
        }
    }

    // ---- watch() -------------------------------------------------------------------------------

    Result<> add_root(const std::string& folder) {
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0) {
            return make_error("cannot watch '" + folder + "': " + errno_text(errno));
        }
        if (S_ISREG(st.st_mode)) return add_file_root(folder);
        if (!S_ISDIR(st.st_mode)) {
            return make_error("cannot watch '" + folder + "': not a folder or a file");
        }

        struct Found {
            int wd;
            int parent;  // index into `found`
            std::string name;
            std::string path;
            bool fresh;  // the watch was made by this call
        };
        std::vector<Found> found;
        std::unordered_set<int> seen;
        const auto fail = [&](std::string message) -> Result<> {
            for (const Found& item : found) {
                if (item.fresh) ::inotify_rm_watch(inotify_.get(), item.wd);
            }
            return make_error("cannot watch '" + folder + "': " + message);
        };

        const int root_wd =
            ::inotify_add_watch(inotify_.get(), folder.c_str(), kEventMask | IN_ONLYDIR);
        if (root_wd < 0) {
            return fail(errno == ENOSPC ? watch_limit_text() : errno_text(errno));
        }
        found.push_back({root_wd, -1, {}, folder, !nodes_.contains(root_wd)});
        seen.insert(root_wd);

        for (size_t index = 0; index < found.size(); ++index) {
            const std::string path = found[index].path;
            DirHandle dir(::opendir(path.c_str()));
            if (!dir) {
                if (index == 0) return fail(errno_text(errno));
                continue;  // vanished or unreadable subfolder: nothing to watch there
            }
            for (;;) {
                errno = 0;
                const dirent* entry = ::readdir(dir.get());
                if (entry == nullptr) {
                    if (errno != 0 && index == 0) return fail(errno_text(errno));
                    break;
                }
                if (is_dot_or_dotdot(entry->d_name) || !entry_is_folder(dir.get(), entry)) {
                    continue;
                }
                std::string child_path = joined(path, entry->d_name);
                const int wd =
                    ::inotify_add_watch(inotify_.get(), child_path.c_str(), kSubfolderMask);
                if (wd < 0) {
                    if (errno == ENOSPC) return fail(watch_limit_text());
                    continue;
                }
                if (!seen.insert(wd).second) continue;  // a bind mount loop
                found.push_back({wd, static_cast<int>(index), entry->d_name, std::move(child_path),
                                 !nodes_.contains(wd)});
            }
        }

        Node& root = nodes_[root_wd];
        bool known_root = false;
        for (const std::string& existing : root.roots) known_root |= existing == folder;
        if (!known_root) {
            root.roots.push_back(folder);
            refresh_prefixes(root_wd);
        }
        for (size_t index = 1; index < found.size(); ++index) {
            const Found& item = found[index];
            link(item.wd, found[static_cast<size_t>(item.parent)].wd, item.name);
        }
        return {};
    }

    Result<> add_file_root(const std::string& file) {
        const int wd = ::inotify_add_watch(inotify_.get(), file.c_str(), kEventMask);
        if (wd < 0) {
            return make_error("cannot watch '" + file +
                              "': " + (errno == ENOSPC ? watch_limit_text() : errno_text(errno)));
        }
        Node& node = nodes_[wd];
        node.is_file = true;
        for (const std::string& existing : node.roots) {
            if (existing == file) return {};
        }
        node.roots.push_back(file);
        refresh_prefixes(wd);
        return {};
    }

    UniqueFd inotify_;
    UniqueFd wake_;
    Callback callback_;
    std::thread reader_;
    std::atomic<bool> stop_{false};

    std::mutex requests_mutex_;
    std::deque<Request> requests_;
    bool reader_done_ = false;
    std::atomic<bool> requests_pending_{false};

    // Reader thread only from here on.
    std::unordered_map<int, Node> nodes_;
    std::vector<std::pair<int, uint64_t>> scanned_;  // wd, number of the last read before its scan
    uint64_t reads_ = 0;
    uint64_t last_drained_ = 0;  // number of the last read that found the kernel queue empty
    size_t pos_ = 0;
    size_t len_ = 0;
    alignas(inotify_event) char buffer_[kBufferSize];
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(Callback callback) {
    if (!callback) return make_error("the file watcher needs a callback");
    UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify.valid()) {
        const int err = errno;
        std::string message = "cannot start the file watcher: " + errno_text(err);
        if (err == EMFILE) message += " (fs.inotify.max_user_instances reached?)";
        return make_error(std::move(message));
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
        return make_error("cannot start the file watcher: " + errno_text(errno));
    }
    auto watcher =
        std::make_unique<InotifyWatcher>(std::move(inotify), std::move(wake), std::move(callback));
    if (Result<> started = watcher->start(); !started) return started.error();
    return std::unique_ptr<FsWatcher>(std::move(watcher));
}

}  // namespace platform
