// Recursive change watcher on inotify.
//
// One inotify instance per FsWatcher; every folder below a watched folder gets its own inotify
// watch. All bookkeeping (wd -> folder, the folder tree, scan results, renames waiting for their
// second half) is owned by the reader thread alone, so the hot path takes no lock: watch() hands
// its folder to the reader and waits for the answer. Events go out in one batch per read.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/fs_watcher.h"

namespace platform::linux_backend {
namespace {

using Clock = std::chrono::steady_clock;

// IN_CLOSE_WRITE is left out on purpose: every write already raises IN_MODIFY, and reporting
// the close as well would announce one edit twice.
constexpr uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;
// Folders found inside the tree: never follow a symlink out of it.
constexpr uint32_t kSubfolderMask = kEventMask | IN_ONLYDIR | IN_DONT_FOLLOW;

constexpr size_t kBufferSize = 64 * 1024;
constexpr size_t kMaxRecord = sizeof(inotify_event) + NAME_MAX + 1;
// How long the second half of a rename may lag behind the first; see PendingMove.
constexpr auto kPairWait = std::chrono::milliseconds(10);
// How long the reader lets records gather once the first has come (see gather()).
constexpr auto kGather = std::chrono::microseconds(1000);
// Events held back behind an unpaired rename before the reader stops waiting for its pair
// even though it never saw the kernel queue empty.
constexpr size_t kMaxHeld = 64 * 1024;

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
    int release() { return std::exchange(fd_, -1); }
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

// open() for paths of any length: a path the kernel would refuse as too long is opened a piece
// at a time, each piece relative to the folder the previous one reached. `flags` apply to the
// last piece only; the folders on the way are opened with O_PATH.
UniqueFd open_path(std::string_view path, int flags) {
    if (path.empty()) {
        errno = ENOENT;
        return UniqueFd();
    }
    UniqueFd base;
    int at = AT_FDCWD;
    std::string piece;
    while (path.size() >= PATH_MAX) {
        const size_t cut = path.rfind('/', PATH_MAX - 1);
        if (cut == std::string_view::npos || cut == 0) {
            errno = ENAMETOOLONG;
            return UniqueFd();
        }
        piece.assign(path.substr(0, cut));
        UniqueFd next(::openat(at, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next.valid()) return UniqueFd();
        base = std::move(next);
        at = base.get();
        path.remove_prefix(cut + 1);
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    }
    piece.assign(path.empty() ? std::string_view(".") : path);  // "name/" cut at its end
    return UniqueFd(::openat(at, piece.c_str(), flags | O_CLOEXEC));
}

DirHandle open_dir(const std::string& path) {
    UniqueFd fd = open_path(path, O_RDONLY | O_DIRECTORY);
    if (!fd.valid()) return nullptr;
    DIR* dir = ::fdopendir(fd.get());
    if (dir) fd.release();
    return DirHandle(dir);
}

long read_number(const char* path) {
    long value = -1;
    if (FILE* file = std::fopen(path, "re")) {
        if (std::fscanf(file, "%ld", &value) != 1) value = -1;
        std::fclose(file);
    }
    return value;
}

struct WatchLimit {
    bool known = false;
    uint64_t value = 0;
    std::string setting = "fs.inotify.max_user_watches";
};

// The limit in force. The kernel counts each watch against the user namespace it was made in
// and every namespace above it, so inside a namespace whose own limit is lower than the
// system's, that one is what stops the watch.
WatchLimit watch_limit() {
    WatchLimit limit;
    const long system = read_number("/proc/sys/fs/inotify/max_user_watches");
    const long own = read_number("/proc/sys/user/max_inotify_watches");
    if (system >= 0) limit.value = static_cast<uint64_t>(system);
    if (own >= 0 && (system < 0 || own < system)) {
        limit.value = static_cast<uint64_t>(own);
        limit.setting = "user.max_inotify_watches";
    }
    limit.known = system >= 0 || own >= 0;
    return limit;
}

std::string watch_limit_text() {
    const WatchLimit limit = watch_limit();
    return "the inotify watch limit was reached (" + limit.setting + " = " +
           (limit.known ? std::to_string(limit.value) : std::string("unknown")) + ")";
}

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using NameSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
using NameToWd = std::unordered_map<std::string, int, StringHash, std::equal_to<>>;

// A member most nodes never need: while empty it costs one pointer.
template <class T>
class Rare {
public:
    bool empty() const { return !value_ || value_->empty(); }
    const T& get() const {
        static const T none;
        return value_ ? *value_ : none;
    }
    T* find() { return value_.get(); }
    T& make() {
        if (!value_) value_ = std::make_unique<T>();
        return *value_;
    }
    void reset() { value_.reset(); }

private:
    std::unique_ptr<T> value_;
};

// A watched folder (or a watched plain file). A big tree holds one per folder, so it keeps
// only what events need; its paths are made from the names on the way up when asked for.
struct Node {
    int parent = -1;  // wd of the folder holding this one; -1 when only reachable as a root
    bool is_file = false;
    // Something inside could not be watched or listed for lack of permission; a change of
    // attributes on this folder is worth another look.
    bool blind = false;
    std::string name;
    Rare<NameToWd> subfolders;
    Rare<std::vector<std::string>> roots;  // watch() arguments naming this very folder
    // Names a scan has just reported as created. The kernel may still hold IN_CREATE records
    // for the same entries (they were made after the watch was added but before the scan read
    // the folder), and those must not announce the entry a second time.
    Rare<NameSet> scanned;
};

// The first half of a rename whose second half has not been read yet. The kernel queues the
// two halves one after the other from the renaming thread, so a reader on another CPU can find
// the first alone; if the entry left the tree there is no second half at all. Rather than wait
// for it on the spot, the first half's events are held back (with everything read after them,
// to keep the order) until the second half turns up, the moved folder reports that it left, or
// the reader has seen the kernel queue empty after kPairWait: the whole burst waits once.
struct PendingMove {
    uint32_t cookie;
    int from_wd;
    std::string name;
    bool folder;
    size_t slot;   // first of its events in batch_
    size_t count;  // one per path the folder is reported under
    Clock::time_point deadline;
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
            timespec wait{};
            const timespec* timeout = nullptr;
            if (!pending_.empty()) {
                const auto left = earliest_deadline() - Clock::now();
                const auto ns = std::max<int64_t>(
                    0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
                wait = {static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
                timeout = &wait;
            }
            if (::ppoll(fds, 2, timeout, nullptr) < 0) {
                if (errno == EINTR) continue;
                post_error("file watcher stopped: poll failed: " + errno_text(errno));
                flush();
                break;
            }
            if (fds[1].revents != 0) {
                uint64_t count;
                [[maybe_unused]] ssize_t got = ::read(wake_.get(), &count, sizeof count);
                if (stop_.load()) break;
                serve_requests();
            }
            if (fds[0].revents & POLLIN) gather();
            // Also after a timeout: a read that finds the queue empty is what settles the
            // renames still waiting for their second half.
            read_records();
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
        for (Request& request : batch) {
            Result<> result = add_root(request.folder);
            // What the walk reported (folders the limit left out) is on its way before
            // watch() returns, even when the watch failed and the watcher is about to go.
            flush();
            request.done.set_value(std::move(result));
        }
    }

    // ---- Reading -------------------------------------------------------------------------------

    // Changes come in bursts. Read the moment the first record lands and a read finds two or
    // three; the reads, wake-ups and hand-overs to the watch thread then cost more than the
    // records themselves. A moment's wait lets one read take hundreds. A stop or a new root
    // ends the wait early.
    void gather() {
        pollfd wake{wake_.get(), POLLIN, 0};
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kGather).count();
        const timespec wait{0, static_cast<long>(ns)};
        (void)::ppoll(&wake, 1, &wait, nullptr);
    }

    // Reads until the kernel queue is empty, handing over one batch per read.
    void read_records() {
        while (!stop_.load(std::memory_order_relaxed)) {
            if (requests_pending_.load(std::memory_order_relaxed)) serve_requests();
            const Clock::time_point started = pending_.empty() ? Clock::time_point{} : Clock::now();
            ++reads_;
            const ssize_t got = ::read(inotify_.get(), buffer_, kBufferSize);
            if (got < 0 && errno == EINTR) continue;
            bool drained = true;
            if (got > 0) {
                // The kernel stops early only when its queue ran empty.
                drained = kBufferSize - static_cast<size_t>(got) >= kMaxRecord;
                for (size_t pos = 0; pos < static_cast<size_t>(got);) {
                    const auto* record = reinterpret_cast<const inotify_event*>(buffer_ + pos);
                    handle(record);
                    pos += sizeof(inotify_event) + record->len;
                }
            } else if (got < 0 && errno != EAGAIN) {
                post_error("reading file change records failed: " + errno_text(errno));
            }
            if (drained) {
                last_drained_ = reads_;
                release_scanned();
                // Everything queued before `started` has now been handled: a rename begun
                // kPairWait before that without its second half left the tree.
                if (!pending_.empty()) settle_moves_out(started);
            }
            if (!pending_.empty() && batch_.size() - pending_.front().slot > kMaxHeld) {
                settle_moves_out(Clock::now());
            }
            flush();
            if (drained) return;
        }
    }

    // Once a read that began after a scan has found the kernel queue empty, every record that
    // could repeat what that scan reported has been handled; the scan's name sets can go.
    void release_scanned() {
        if (scanned_.empty()) return;
        size_t kept = 0;
        for (const auto& [wd, read_number] : scanned_) {
            if (read_number < last_drained_) {
                if (auto it = nodes_.find(wd); it != nodes_.end()) it->second.scanned.reset();
            } else {
                scanned_[kept++] = {wd, read_number};
            }
        }
        scanned_.resize(kept);
    }

    void handle(const inotify_event* record) {
        const uint32_t mask = record->mask;
        if (mask & IN_Q_OVERFLOW) {
            repair();
            return;
        }
        const auto it = nodes_.find(record->wd);
        if (it == nodes_.end()) return;  // a watch already let go of
        Node& node = it->second;
        if (mask & IN_IGNORED) {
            // A watched folder still has its roots here only when no IN_DELETE_SELF came
            // first: its file system was unmounted, or that record was lost in an overflow.
            end_roots(node);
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
            post(ChangeKind::Remove, record->wd, name);
            if (folder) drop_subfolder(node, name, true);
        } else if (mask & (IN_MODIFY | IN_ATTRIB)) {
            post(ChangeKind::Modify, record->wd, name);
            if (folder && (mask & IN_ATTRIB)) on_folder_attrib(record->wd, node, name);
        } else if (mask & IN_MOVED_FROM) {
            forget_scanned(node, name);
            const size_t slot = batch_.size();
            post(ChangeKind::RenameFrom, record->wd, name);
            pending_.push_back({record->cookie, record->wd, std::string(name), folder, slot,
                                batch_.size() - slot, Clock::now() + kPairWait});
        } else if (mask & IN_MOVED_TO) {
            on_moved_to(record->wd, node, name, folder, record->cookie);
        }
    }

    void handle_self(int wd, Node& node, uint32_t mask) {
        if (!node.roots.empty() && (mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
            if (node.parent < 0) {
                let_go_of_root(wd);
                return;
            }
            end_roots(node);  // still followed inside another watched folder
        }
        if (node.roots.empty()) {
            // The parent folder's records report the folder itself. A folder that moves
            // while its first half waits for a pair has left the tree: the kernel queues the
            // second half, when there is one, before this record.
            if (mask & IN_MOVE_SELF) {
                if (!pending_.empty()) settle_folder_moved_out(node);  // may drop `node`
            } else if ((mask & IN_ATTRIB) && node.blind) {
                look_again(wd);
            }
            return;
        }
        if (mask & (IN_MODIFY | IN_ATTRIB)) {
            for (const std::string& root : node.roots.get()) post_path(ChangeKind::Modify, root);
            if ((mask & IN_ATTRIB) && node.blind) look_again(wd);
        }
    }

    // A watched folder (or file) itself was deleted, moved or unmounted: its path names
    // nothing, or something else, from now on. Says so once per path it was watched under;
    // what is left of the node is only what another watched folder still reaches.
    void end_roots(Node& node) {
        for (const std::string& root : node.roots.get()) post_path(ChangeKind::Remove, root);
        node.roots.reset();
        tree_changed();
    }

    // Ends the watch of a watched folder that is only that (no other watched folder reaches
    // it). Nothing under its old path is true any more, and the kernel would go on reporting
    // a moved folder at its new place: all of it is let go of at once.
    void let_go_of_root(int wd) {
        end_roots(nodes_.at(wd));
        ::inotify_rm_watch(inotify_.get(), wd);  // the kernel may have ended it already
        drop(wd, true);
    }

    void on_appeared(int wd, Node& node, std::string_view name, bool folder) {
        if (NameSet* scanned = node.scanned.find()) {
            if (auto seen = scanned->find(name); seen != scanned->end()) {
                scanned->erase(seen);
                return;
            }
        }
        post(ChangeKind::Create, wd, name);
        if (folder) add_new_folder(wd, name);
    }

    void on_moved_to(int to_wd, Node& to, std::string_view to_name, bool folder, uint32_t cookie) {
        const auto match =
            std::find_if(pending_.begin(), pending_.end(),
                         [cookie](const PendingMove& m) { return m.cookie == cookie; });
        if (match == pending_.end()) {
            // Moved in from outside the tree. Unlike IN_CREATE this can also replace an entry
            // the scan reported, so a scanned name does not prove it was seen: report it.
            forget_scanned(to, to_name);
            on_appeared(to_wd, to, to_name, folder);
            return;
        }
        const PendingMove move = std::move(*match);
        pending_.erase(match);
        forget_scanned(to, to_name);
        post(ChangeKind::RenameTo, to_wd, to_name);
        if (!move.folder) return;
        if (auto from = nodes_.find(move.from_wd); from != nodes_.end()) {
            move_subfolder(from->second, move.name, to_wd, to, to_name);
        } else {
            add_new_folder(to_wd, to_name);
        }
    }

    Clock::time_point earliest_deadline() const {
        Clock::time_point earliest = Clock::time_point::max();
        for (const PendingMove& move : pending_) earliest = std::min(earliest, move.deadline);
        return earliest;
    }

    // The first half of a rename turned out to be a move out of the tree.
    void settle_moved_out(const PendingMove& move) {
        for (size_t i = 0; i < move.count; ++i) {
            std::get<ChangeEvent>(batch_[move.slot + i]).kind = ChangeKind::Remove;
        }
        if (!move.folder) return;
        if (auto from = nodes_.find(move.from_wd); from != nodes_.end()) {
            drop_subfolder(from->second, move.name, false);
        }
    }

    void settle_moves_out(Clock::time_point queue_seen_empty) {
        std::vector<PendingMove> kept;
        for (PendingMove& move : pending_) {
            if (move.deadline <= queue_seen_empty) {
                settle_moved_out(move);
            } else {
                kept.push_back(std::move(move));
            }
        }
        pending_.swap(kept);
    }

    void settle_folder_moved_out(const Node& node) {
        const auto match =
            std::find_if(pending_.begin(), pending_.end(), [&](const PendingMove& m) {
                return m.folder && m.from_wd == node.parent && m.name == node.name;
            });
        if (match == pending_.end()) return;
        const PendingMove move = std::move(*match);
        pending_.erase(match);
        settle_moved_out(move);  // may drop `node`
    }

    static void forget_scanned(Node& node, std::string_view name) {
        NameSet* scanned = node.scanned.find();
        if (!scanned) return;
        if (auto it = scanned->find(name); it != scanned->end()) scanned->erase(it);
    }

    // ---- Posting -------------------------------------------------------------------------------

    void post(ChangeKind kind, int wd, std::string_view name) {
        for (const std::string& prefix : prefixes_of(wd)) {
            std::vector<std::string> paths(1);
            append_joined(paths[0], prefix, name);
            batch_.emplace_back(ChangeEvent{kind, std::move(paths)});
        }
    }

    void post_path(ChangeKind kind, const std::string& path) {
        batch_.emplace_back(ChangeEvent{kind, std::vector<std::string>(1, path)});
    }

    void post_error(std::string message) { batch_.emplace_back(Error{std::move(message)}); }

    // Hands over everything not held back behind a rename waiting for its second half.
    void flush() {
        const size_t ready = pending_.empty() ? batch_.size() : pending_.front().slot;
        if (ready == 0) return;
        WatchBatch out;
        if (ready == batch_.size()) {
            out.swap(batch_);
        } else {
            out.assign(std::make_move_iterator(batch_.begin()),
                       std::make_move_iterator(batch_.begin() + static_cast<ptrdiff_t>(ready)));
            batch_.erase(batch_.begin(), batch_.begin() + static_cast<ptrdiff_t>(ready));
            for (PendingMove& move : pending_) move.slot -= ready;
        }
        try {
            callback_(std::move(out));
        } catch (...) {
            // A throwing callback must not take the reader thread (and the program) down.
        }
    }

    // ---- Tree bookkeeping ----------------------------------------------------------------------

    // Every path `wd` is reported under (almost always one): its roots, then each path of its
    // parent joined with its name. Events come in runs from one folder, so the last answer is
    // kept until the tree changes.
    const std::vector<std::string>& prefixes_of(int wd) {
        if (wd == prefixes_wd_) return prefixes_;
        prefixes_wd_ = -1;
        std::vector<int> chain;
        for (int at = wd; at >= 0 && chain.size() <= nodes_.size();) {
            chain.push_back(at);
            const auto it = nodes_.find(at);
            at = it == nodes_.end() ? -1 : it->second.parent;
        }
        prefixes_.clear();
        std::vector<std::string> above;
        for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
            const auto it = nodes_.find(*at);
            if (it == nodes_.end()) break;
            above.swap(prefixes_);
            prefixes_ = it->second.roots.get();
            for (const std::string& prefix : above)
                prefixes_.push_back(joined(prefix, it->second.name));
        }
        prefixes_wd_ = wd;
        return prefixes_;
    }

    // The first of them; empty when nothing watched reaches `wd`.
    std::string first_path(int wd) {
        const std::vector<std::string>& prefixes = prefixes_of(wd);
        return prefixes.empty() ? std::string() : prefixes.front();
    }

    // A node was added, moved, cut loose or dropped, or its roots changed.
    void tree_changed() { prefixes_wd_ = -1; }

    bool is_ancestor_or_self(int wd, int of) const {
        for (size_t depth = 0; of >= 0 && depth <= nodes_.size(); ++depth) {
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
        nodes_.at(parent).subfolders.make().insert_or_assign(std::string(name), wd);
        tree_changed();
        return true;
    }

    // Forgets `top` and everything below it and lets go of their watches. Folders that are
    // themselves watched roots stay, merely cut loose from the outer tree, unless the kernel
    // already ended the top's watch (`top_gone`).
    void drop(int top, bool top_gone) {
        tree_changed();
        Node& first = nodes_.at(top);
        if (first.parent >= 0) {
            if (NameToWd* siblings = nodes_.at(first.parent).subfolders.find()) {
                if (auto it = siblings->find(first.name);
                    it != siblings->end() && it->second == top) {
                    siblings->erase(it);
                }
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
                continue;
            }
            for (const auto& [name, child] : node.subfolders.get()) pending.push_back(child);
            if (wd == top && top_gone) {
                nodes_.erase(wd);
                continue;
            }
            if (!node.roots.empty()) {  // the top itself is a root: keep it, detached
                node.parent = -1;
                node.name.clear();
                node.subfolders.reset();
                continue;
            }
            ::inotify_rm_watch(inotify_.get(), wd);
            nodes_.erase(wd);
        }
    }

    // `deleted`: the folder is gone, and with it the kernel's watch on it.
    void drop_subfolder(Node& node, std::string_view name, bool deleted) {
        const NameToWd& subfolders = node.subfolders.get();
        if (auto it = subfolders.find(name); it != subfolders.end()) drop(it->second, deleted);
    }

    void move_subfolder(Node& from, std::string_view name, int to_wd, Node& to,
                        std::string_view to_name) {
        NameToWd* siblings = from.subfolders.find();
        const auto it = siblings ? siblings->find(name) : NameToWd::iterator();
        if (!siblings || it == siblings->end()) {
            // Never got to watch it (it was renamed before its creation was handled).
            add_new_folder(to_wd, to_name);
            return;
        }
        const int wd = it->second;
        siblings->erase(it);
        Node& node = nodes_.at(wd);
        node.parent = to_wd;
        node.name.assign(to_name);
        to.subfolders.make().insert_or_assign(std::string(to_name), wd);
        tree_changed();
    }

    // Watches the folder `path`, named `name` in the folder `dir` has open. A path too long for
    // the kernel is reached through a descriptor opened relative to `dir`.
    int add_folder_watch(DIR* dir, std::string_view name, const std::string& path, uint32_t mask) {
        int wd;
        if (path.size() < PATH_MAX) {
            wd = ::inotify_add_watch(inotify_.get(), path.c_str(), mask);
        } else {
            const std::string entry(name);
            const int flags =
                O_PATH | O_DIRECTORY | O_CLOEXEC | ((mask & IN_DONT_FOLLOW) != 0 ? O_NOFOLLOW : 0);
            UniqueFd fd(dir ? ::openat(::dirfd(dir), entry.c_str(), flags)
                            : open_path(path, flags).release());
            if (!fd.valid()) return -1;
            // The descriptor already pins the folder itself, never a symlink: the link in /proc
            // must be followed to reach it.
            const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
            wd = ::inotify_add_watch(inotify_.get(), self.c_str(),
                                     (mask & ~static_cast<uint32_t>(IN_DONT_FOLLOW)) | IN_ONLYDIR);
        }
        return wd;
    }

    // Watches `path`, found in the watched folder `parent`.
    int add_subfolder_watch(int parent, DIR* dir, std::string_view name, const std::string& path) {
        const int wd = add_folder_watch(dir, name, path, kSubfolderMask);
        if (wd < 0 && errno == ENOSPC) {
            limit_reached(parent, count_folders(path));
            errno = ENOSPC;
        }
        return wd;
    }

    // `count` more folders below the watched folder `wd` are left unwatched: every watch()
    // argument above them hears of its new total.
    void limit_reached(int wd, uint64_t count) {
        const WatchLimit limit = watch_limit();
        for (const std::string& root : roots_above(wd)) {
            unwatched_[root] += count;
            post_limit_reached(root, unwatched_[root], limit);
        }
    }

    void post_limit_reached(const std::string& root, uint64_t total, const WatchLimit& limit) {
        batch_.emplace_back(
            WatchLimitReached{root, total, limit.known ? limit.value : 0, limit.setting});
    }

    std::vector<std::string> roots_above(int wd) const {
        std::vector<std::string> roots;
        for (size_t depth = 0; wd >= 0 && depth <= nodes_.size(); ++depth) {
            const auto it = nodes_.find(wd);
            if (it == nodes_.end()) break;
            const auto& own = it->second.roots.get();
            roots.insert(roots.end(), own.begin(), own.end());
            wd = it->second.parent;
        }
        return roots;
    }

    // `path` and the folders below it, each counted once even where a bind mount shows a
    // folder inside itself.
    static uint64_t count_folders(const std::string& path) {
        uint64_t count = 0;
        std::set<std::pair<dev_t, ino_t>> seen;
        std::vector<std::string> pending{path};
        while (!pending.empty()) {
            const std::string at = std::move(pending.back());
            pending.pop_back();
            DirHandle dir = open_dir(at);
            struct stat st;
            if (dir && ::fstat(::dirfd(dir.get()), &st) == 0 &&
                !seen.emplace(st.st_dev, st.st_ino).second) {
                continue;
            }
            ++count;
            if (!dir) continue;
            while (const dirent* entry = ::readdir(dir.get())) {
                if (is_dot_or_dotdot(entry->d_name) || !entry_is_folder(dir.get(), entry)) {
                    continue;
                }
                pending.push_back(joined(at, entry->d_name));
            }
        }
        return count;
    }

    // A folder appeared in the tree (created, moved in or made readable): watch it first, then
    // report what it already holds, so that nothing made in between goes unseen.
    void add_new_folder(int parent, std::string_view name) {
        const std::string parent_path = first_path(parent);
        if (parent_path.empty()) return;
        const std::string path = joined(parent_path, name);
        const int wd = add_subfolder_watch(parent, nullptr, name, path);
        if (wd < 0) {
            if (errno == EACCES) nodes_.at(parent).blind = true;
            return;
        }
        // Already watched where it is (found by a rebuild of the tree that raced with its
        // creation): it is followed, and what it held before is not news.
        const bool known = nodes_.contains(wd);
        if (!link(wd, parent, name) || known) return;
        scan_new(wd);
    }

    // Reports everything below the freshly watched folder `top` as created, watching every
    // folder on the way.
    void scan_new(int top) {
        std::vector<int> pending{top};
        while (!pending.empty()) {
            const int current = pending.back();
            pending.pop_back();
            const std::string folder_path = first_path(current);
            DirHandle dir = open_dir(folder_path);
            if (!dir) {
                if (errno == EACCES) nodes_.at(current).blind = true;
                continue;
            }
            while (const dirent* entry = ::readdir(dir.get())) {
                if (is_dot_or_dotdot(entry->d_name)) continue;
                const std::string_view entry_name(entry->d_name);
                post(ChangeKind::Create, current, entry_name);
                nodes_.at(current).scanned.make().emplace(entry_name);
                if (!entry_is_folder(dir.get(), entry)) continue;
                const int child = add_subfolder_watch(current, dir.get(), entry_name,
                                                      joined(folder_path, entry_name));
                if (child < 0) {
                    if (errno == EACCES) nodes_.at(current).blind = true;
                    continue;
                }
                const bool known = nodes_.contains(child);
                if (link(child, current, entry_name) && !known) pending.push_back(child);
            }
            if (!nodes_.at(current).scanned.empty()) scanned_.emplace_back(current, reads_);
        }
    }

    // A subfolder changed its attributes: if it was out of reach until now, it may have just
    // become readable.
    void on_folder_attrib(int wd, Node& node, std::string_view name) {
        const NameToWd& subfolders = node.subfolders.get();
        const auto it = subfolders.find(name);
        if (it == subfolders.end()) {
            if (node.blind) add_new_folder(wd, name);
        } else if (nodes_.at(it->second).blind) {
            look_again(it->second);
        }
    }

    // Watches the subfolders of `wd` that could not be watched before.
    void look_again(int wd) {
        const std::string path = first_path(wd);
        if (path.empty()) return;
        nodes_.at(wd).blind = false;
        DirHandle dir = open_dir(path);
        if (!dir) {
            nodes_.at(wd).blind = true;
            return;
        }
        std::vector<std::string> unwatched;
        while (const dirent* entry = ::readdir(dir.get())) {
            if (is_dot_or_dotdot(entry->d_name) || !entry_is_folder(dir.get(), entry)) continue;
            if (!nodes_.at(wd).subfolders.get().contains(std::string_view(entry->d_name))) {
                unwatched.emplace_back(entry->d_name);
            }
        }
        for (const std::string& name : unwatched) add_new_folder(wd, name);
    }

    // The kernel dropped records: the tree may have changed in any way since. Walk it again
    // from every watched folder, watch what is there and give every watch its present path.
    // The lost changes themselves are gone; nothing is reported for them.
    void repair() {
        post_error("the inotify event queue overflowed; some changes were not reported");
        // Their second halves, if any, were lost with the rest.
        for (const PendingMove& move : pending_) settle_moved_out(move);
        pending_.clear();
        scanned_.clear();
        unwatched_.clear();  // counted again by the walks
        tree_changed();

        std::vector<int> roots;
        for (auto& [wd, node] : nodes_) {
            node.parent = -1;
            node.name.clear();
            node.subfolders.reset();
            node.scanned.reset();
            node.blind = false;
            if (!node.roots.empty()) roots.push_back(wd);
        }
        // The folder that bears a root's name may not be the one watched any more: moved or
        // deleted, and the records saying so were lost with the rest. Those watches end before
        // any walk, which may then find such a folder again inside another watched one.
        std::unordered_set<int> reached;
        std::vector<int> walks;
        for (const int root : roots) {
            if (nodes_.at(root).is_file) {
                reached.insert(root);
                continue;
            }
            const int now = add_folder_watch(nullptr, {}, nodes_.at(root).roots.get().front(),
                                             kEventMask | IN_ONLYDIR);
            const int err = errno;
            if (now == root) {
                walks.push_back(root);
            } else if (now >= 0 && !nodes_.contains(now)) {
                ::inotify_rm_watch(inotify_.get(), now);
            }
            if (now == root || (now < 0 && err != ENOENT && err != ENOTDIR)) {
                reached.insert(root);
            } else {
                let_go_of_root(root);
            }
        }
        for (const int root : walks) {
            std::vector<std::pair<int, std::string>> pending{
                {root, nodes_.at(root).roots.get().front()}};
            while (!pending.empty()) {
                auto [current, path] = std::move(pending.back());
                pending.pop_back();
                DirHandle dir = open_dir(path);
                if (!dir) {
                    if (errno == EACCES) nodes_.at(current).blind = true;
                    continue;
                }
                while (const dirent* entry = ::readdir(dir.get())) {
                    if (is_dot_or_dotdot(entry->d_name) || !entry_is_folder(dir.get(), entry)) {
                        continue;
                    }
                    std::string child_path = joined(path, entry->d_name);
                    const int child =
                        add_subfolder_watch(current, dir.get(), entry->d_name, child_path);
                    if (child < 0) {
                        if (errno == EACCES) nodes_.at(current).blind = true;
                        continue;
                    }
                    if (!reached.insert(child).second) continue;  // a second place or a loop
                    Node& found = nodes_[child];
                    if (found.roots.empty()) {
                        found.parent = current;
                        found.name = entry->d_name;
                        nodes_.at(current).subfolders.make().insert_or_assign(found.name, child);
                    }
                    pending.emplace_back(child, std::move(child_path));
                }
            }
        }
        for (auto it = nodes_.begin(); it != nodes_.end();) {
            if (reached.contains(it->first)) {
                ++it;
            } else {
                ::inotify_rm_watch(inotify_.get(), it->first);
                it = nodes_.erase(it);
            }
        }
        tree_changed();
    }

    // ---- watch() -------------------------------------------------------------------------------

    Result<> add_root(const std::string& folder) {
        struct stat st;
        {
            UniqueFd fd = open_path(folder, O_PATH);
            if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
                return make_error("cannot watch '" + folder + "': " + errno_text(errno));
            }
        }
        if (S_ISREG(st.st_mode)) return add_file_root(folder);
        if (!S_ISDIR(st.st_mode)) {
            return make_error("cannot watch '" + folder + "': not a folder or a file");
        }

        const int root_wd = add_folder_watch(nullptr, {}, folder, kEventMask | IN_ONLYDIR);
        if (root_wd < 0 && errno == ENOSPC) {
            // Not even the folder itself fits: all of it is left out, and said so like a
            // partial watch is, besides the error.
            const WatchLimit limit = watch_limit();
            post_limit_reached(folder, count_folders(folder), limit);
            return make_error("cannot watch '" + folder + "': " + watch_limit_text());
        }
        if (root_wd < 0) return make_error("cannot watch '" + folder + "': " + errno_text(errno));
        // The folder itself must be readable, or nothing is watched at all.
        std::vector<std::string> top_folders;
        {
            DirHandle dir = open_dir(folder);
            int err = dir ? 0 : errno;
            while (dir) {
                errno = 0;
                const dirent* entry = ::readdir(dir.get());
                if (entry == nullptr) {
                    err = errno;
                    break;
                }
                if (!is_dot_or_dotdot(entry->d_name) && entry_is_folder(dir.get(), entry)) {
                    top_folders.emplace_back(entry->d_name);
                }
            }
            if (err != 0) {
                if (!nodes_.contains(root_wd)) ::inotify_rm_watch(inotify_.get(), root_wd);
                return make_error("cannot watch '" + folder + "': " + errno_text(err));
            }
        }

        Node& root = nodes_[root_wd];
        bool known_root = false;
        for (const std::string& existing : root.roots.get()) known_root |= existing == folder;
        if (!known_root) root.roots.make().push_back(folder);
        tree_changed();

        // Breadth first, so that where the watch limit stops it the folders nearest the
        // chosen one are the ones watched. Each folder is linked as soon as it is watched and
        // the queue holds descriptors only: a big tree's walk costs little beyond its nodes.
        std::deque<int> queue;
        bool limit_hit = false;
        uint64_t unwatched = 0;
        const auto add = [&](int parent, DIR* dir, const std::string& parent_path,
                             std::string_view name) {
            const std::string path = joined(parent_path, name);
            if (limit_hit) {
                unwatched += count_folders(path);
                return;
            }
            const int wd = add_folder_watch(dir, name, path, kSubfolderMask);
            if (wd < 0) {
                if (errno == ENOSPC) {
                    limit_hit = true;
                    unwatched += count_folders(path);
                } else if (errno == EACCES) {
                    // Unreadable for now: looked at again when its permissions change.
                    nodes_.at(parent).blind = true;
                }
                return;
            }
            if (link(wd, parent, name)) queue.push_back(wd);  // else a bind mount loop
        };
        for (const std::string& name : top_folders) add(root_wd, nullptr, folder, name);
        std::vector<std::string>().swap(top_folders);

        int listed_parent = -2;
        std::string parent_path;
        while (!queue.empty()) {
            const int current = queue.front();
            queue.pop_front();
            // Folders of one parent follow each other in the queue: its path is made once.
            const Node& node = nodes_.at(current);
            std::string path;
            if (!node.roots.empty()) {
                path = node.roots.get().front();
            } else {
                if (node.parent != listed_parent) {
                    listed_parent = node.parent;
                    parent_path = first_path(listed_parent);
                }
                path = joined(parent_path, node.name);
            }
            DirHandle dir = open_dir(path);
            if (!dir) {
                // Vanished, or unreadable for now: looked at again when its permissions change.
                if (errno == EACCES) nodes_.at(current).blind = true;
                continue;
            }
            while (const dirent* entry = ::readdir(dir.get())) {
                if (is_dot_or_dotdot(entry->d_name) || !entry_is_folder(dir.get(), entry)) {
                    continue;
                }
                add(current, dir.get(), path, entry->d_name);
            }
        }
        if (unwatched > 0) limit_reached(root_wd, unwatched);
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
        for (const std::string& existing : node.roots.get()) {
            if (existing == file) return {};
        }
        node.roots.make().push_back(file);
        tree_changed();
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
    uint64_t last_drained_ = 0;         // number of the last read that found the kernel queue empty
    WatchBatch batch_;                  // events of the current read, and any held back
    std::vector<PendingMove> pending_;  // in the order they were read
    // Folders the watch limit kept out, per watch() argument above them.
    std::unordered_map<std::string, uint64_t> unwatched_;
    int prefixes_wd_ = -1;  // whose paths prefixes_ holds; -1: none
    std::vector<std::string> prefixes_;
    alignas(inotify_event) char buffer_[kBufferSize];
};

}  // namespace

}  // namespace platform::linux_backend

namespace platform {

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(Callback callback) {
    using namespace linux_backend;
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
