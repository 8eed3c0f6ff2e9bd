// Recursive change watcher on ReadDirectoryChangesW.
//
// One completion port and one reader thread per FsWatcher; every watched folder is one directory
// handle with one overlapped read always outstanding on it. The reader thread issues every read
// and owns all bookkeeping: Windows cancels the I/O a thread started when that thread ends, and
// nothing here needs a lock on the hot path. watch() hands its folder to the reader and waits for
// the answer. Events go out in one batch per completed read.

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/unique_handle.h"
#include "platform/fs_watcher.h"
#include "windows/directory_watcher_testing.h"
#include "windows/win_text.h"

namespace platform {
namespace {

using windows_backend::long_path;
using windows_backend::narrow;
using windows_backend::widen_exact;
using Clock = std::chrono::steady_clock;

// Last-access times are left out: reading a file is not a change.
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                                FILE_NOTIFY_CHANGE_SECURITY;

constexpr DWORD kDefaultBufferSize = 64 * 1024;
#ifdef KESTROVA_TEST_BUILD
std::atomic<DWORD> g_buffer_size{kDefaultBufferSize};
#else
constexpr DWORD g_buffer_size = kDefaultBufferSize;
#endif

constexpr ULONG_PTR kStopKey = 1;
constexpr ULONG_PTR kRequestKey = 2;
constexpr ULONG_PTR kFirstRootKey = 16;

// How long the names a scan of a new folder reported are kept to recognise the system's own
// records for the same entries (see Root::scanned): until the reader has heard nothing for
// kScannedQuiet, and no longer than kScannedMaxAge in any case.
constexpr auto kScannedQuiet = std::chrono::milliseconds(500);
constexpr auto kScannedMaxAge = std::chrono::seconds(5);

struct HandleTraits {
    using Handle = HANDLE;
    static Handle null() { return nullptr; }
    static void release(Handle handle) noexcept { ::CloseHandle(handle); }
};
using WinHandle = UniqueHandle<HandleTraits>;

struct FindTraits {
    using Handle = HANDLE;
    static Handle null() { return INVALID_HANDLE_VALUE; }
    static void release(Handle handle) noexcept { ::FindClose(handle); }
};
using FindHandle = UniqueHandle<FindTraits>;

std::string system_text(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (length > 0 && text != nullptr) {
        std::wstring_view view(text, length);
        while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' ||
                                 view.back() == L' ' || view.back() == L'.')) {
            view.remove_suffix(1);
        }
        out = narrow(view);
    }
    if (text != nullptr) ::LocalFree(text);
    if (out.empty()) out = "system error " + std::to_string(code);
    return out;
}

bool is_dot_or_dotdot(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// A folder to descend into: junctions and folder links are not followed, as the system's own
// recursive watch does not follow them either.
bool is_plain_folder(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::wstring joined(const std::wstring& folder, std::wstring_view name) {
    std::wstring out;
    out.reserve(folder.size() + 1 + name.size());
    out.append(folder);
    if (!name.empty()) {
        if (!out.empty() && out.back() != L'\\') out.push_back(L'\\');
        out.append(name);
    }
    return out;
}

// Calls `each(name, attributes)` for every entry of the folder `path`. Listing a folder also
// opens it, which is what some file systems wait for before they report changes inside it.
template <class Each>
bool list_folder(const std::wstring& path, Each&& each) {
    WIN32_FIND_DATAW entry;
    FindHandle find(::FindFirstFileExW(joined(path, L"*").c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (!find) return false;
    do {
        if (!is_dot_or_dotdot(entry.cFileName)) each(entry.cFileName, entry.dwFileAttributes);
    } while (::FindNextFileW(find.get(), &entry));
    return true;
}

// A watched folder, or the folder holding a watched plain file.
struct Root {
    ULONG_PTR key = 0;
    std::string prefix;  // the folder (or file) as given to watch(): every path starts with it
    std::wstring path;   // the folder in the form the wide APIs take at any length
    std::wstring file;   // for a watched plain file: its name in `path`; otherwise empty
    WinHandle handle;
    OVERLAPPED overlapped{};
    // The system fills one buffer while the reader goes through the other, so that it has
    // somewhere to put records again the moment a read completes.
    std::array<std::unique_ptr<DWORD[]>, 2> buffers;
    int reading = 0;  // the buffer the outstanding read fills
    bool outstanding = false;
    // The last record read was the first half of a rename. Its second half may come in the
    // next read; a second half with no first half before it is an entry moved in.
    bool after_old_name = false;
    // Entries (relative paths) a scan of a new folder has just reported as created. The
    // system may still deliver its own records for them (made after it began watching the
    // folder but before the scan listed it), and those must not announce them a second time.
    std::unordered_set<std::wstring> scanned;
    Clock::time_point scanned_since;
};

class DirectoryWatcher final : public FsWatcher {
public:
    DirectoryWatcher(WinHandle port, Callback callback, DWORD buffer_size)
        : port_(std::move(port)), callback_(std::move(callback)), buffer_size_(buffer_size) {}

    ~DirectoryWatcher() override {
        stop_.store(true);
        ::PostQueuedCompletionStatus(port_.get(), 0, kStopKey, nullptr);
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
        if (!::PostQueuedCompletionStatus(port_.get(), 0, kRequestKey, nullptr)) {
            const DWORD error = ::GetLastError();
            std::lock_guard lock(requests_mutex_);
            // Still queued unless the reader took it meanwhile; either way it gets an answer.
            for (auto it = requests_.begin(); it != requests_.end(); ++it) {
                if (it->folder == folder) {
                    it->done.set_value(
                        make_error("cannot watch '" + folder + "': " + system_text(error)));
                    requests_.erase(it);
                    break;
                }
            }
        }
        return answer.get();
    }

private:
    struct Request {
        std::string folder;
        std::promise<Result<>> done;
    };

    void run() {
        while (!stop_.load()) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            const BOOL ok =
                ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, wait_limit());
            const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
            if (!ok && overlapped == nullptr) {
                if (error == WAIT_TIMEOUT) {
                    release_scanned(true);
                    continue;
                }
                post_error("file watcher stopped: waiting for changes failed: " +
                           system_text(error));
                flush();
                break;
            }
            if (key == kStopKey) break;
            if (key == kRequestKey) {
                serve_requests();
                flush();
                continue;
            }
            const auto it = roots_.find(key);
            if (it == roots_.end()) continue;
            Root& root = *it->second;
            root.outstanding = false;
            completed(root, error, bytes);
            release_scanned(false);
            flush();
        }
        shut_down();
    }

    // The reader waits without limit unless names from a scan are waiting to be let go of.
    DWORD wait_limit() const {
        for (const auto& [key, root] : roots_) {
            if (!root->scanned.empty()) {
                return static_cast<DWORD>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(kScannedQuiet).count());
            }
        }
        return INFINITE;
    }

    void serve_requests() {
        std::deque<Request> batch;
        {
            std::lock_guard lock(requests_mutex_);
            batch.swap(requests_);
        }
        for (Request& request : batch) request.done.set_value(add_root(request.folder));
    }

    // Every read is cancelled and its completion awaited before any buffer is freed: until
    // then the system may still write into it.
    void shut_down() {
        for (auto& [key, root] : roots_) {
            if (root->outstanding) ::CancelIoEx(root->handle.get(), &root->overlapped);
        }
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        while (std::any_of(roots_.begin(), roots_.end(),
                           [](const auto& entry) { return entry.second->outstanding; }) &&
               Clock::now() < give_up) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            const BOOL ok =
                ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, 1000);
            if (!ok && overlapped == nullptr) continue;
            if (const auto it = roots_.find(key); it != roots_.end()) {
                it->second->outstanding = false;
            }
        }
        for (auto& [key, root] : roots_) {
            // A read that never came back: its buffers are left to the system rather than
            // freed under it.
            if (root->outstanding) {
                for (auto& buffer : root->buffers) (void)buffer.release();
            }
        }
        roots_.clear();

        // A watch() racing with destruction must not wait forever.
        std::lock_guard lock(requests_mutex_);
        reader_done_ = true;
        for (Request& request : requests_) {
            request.done.set_value(make_error("the file watcher is shutting down"));
        }
        requests_.clear();
    }

    // ---- Reading -------------------------------------------------------------------------------

    bool arm(Root& root) {
        root.reading ^= 1;
        root.overlapped = OVERLAPPED{};
        if (!::ReadDirectoryChangesW(root.handle.get(), root.buffers[root.reading].get(),
                                     buffer_size_, root.file.empty() ? TRUE : FALSE, kNotifyFilter,
                                     nullptr, &root.overlapped, nullptr)) {
            return false;
        }
        root.outstanding = true;
        return true;
    }

    void completed(Root& root, DWORD error, DWORD bytes) {
        const int filled = root.reading;
        if (error == ERROR_SUCCESS && bytes > 0) {
            const bool armed = arm(root);
            const DWORD arm_error = armed ? ERROR_SUCCESS : ::GetLastError();
            read_records(root, reinterpret_cast<const std::byte*>(root.buffers[filled].get()),
                         std::min<DWORD>(bytes, buffer_size_));
            if (!armed) end_root(root, arm_error);
        } else if (error == ERROR_SUCCESS || error == ERROR_NOTIFY_ENUM_DIR) {
            // More changes came than the buffer holds, and the system dropped them all.
            if (!arm(root)) {
                end_root(root, ::GetLastError());
                return;
            }
            repair(root);
        } else {
            end_root(root, error);
        }
    }

    void read_records(Root& root, const std::byte* buffer, DWORD bytes) {
        constexpr size_t kHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
        size_t pos = 0;
        while (pos + kHeader <= bytes) {
            FILE_NOTIFY_INFORMATION record;
            std::memcpy(&record, buffer + pos, kHeader);
            const size_t length = record.FileNameLength / sizeof(wchar_t);
            if (pos + kHeader + length * sizeof(wchar_t) > bytes) break;
            const auto* name = reinterpret_cast<const wchar_t*>(buffer + pos + kHeader);
            handle(root, record.Action, std::wstring_view(name, length));
            if (record.NextEntryOffset == 0) break;
            pos += record.NextEntryOffset;
        }
    }

    void handle(Root& root, DWORD action, std::wstring_view name) {
        const bool after_old_name = std::exchange(root.after_old_name, false);
        if (!root.file.empty()) {
            if (::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), root.file.data(),
                                       static_cast<int>(root.file.size()), TRUE) != CSTR_EQUAL) {
                return;
            }
            name = {};
        }
        switch (action) {
            case FILE_ACTION_ADDED: appeared(root, name); break;
            case FILE_ACTION_REMOVED:
                forget_scanned(root, name);
                post(ChangeKind::Remove, root, name);
                break;
            case FILE_ACTION_MODIFIED: post(ChangeKind::Modify, root, name); break;
            case FILE_ACTION_RENAMED_OLD_NAME:
                forget_scanned(root, name);
                post(ChangeKind::RenameFrom, root, name);
                root.after_old_name = true;
                break;
            case FILE_ACTION_RENAMED_NEW_NAME:
                forget_scanned(root, name);
                post(ChangeKind::RenameTo, root, name);
                // A second half alone is an entry moved in from outside the watched folder
                // (reported so by some file systems instead of an addition): what it holds is
                // new here too.
                if (!after_old_name) scan_new(root, name);
                break;
            default: break;
        }
    }

    void appeared(Root& root, std::wstring_view name) {
        if (!root.scanned.empty()) {
            if (const auto seen = root.scanned.find(std::wstring(name));
                seen != root.scanned.end()) {
                root.scanned.erase(seen);
                return;
            }
        }
        post(ChangeKind::Create, root, name);
        scan_new(root, name);
    }

    // A folder appeared: report everything already inside it as created. The system's
    // recursive watch may have begun only after some of it was made (some file systems add a
    // folder to the watch when its creation is noticed, or when a program first opens it), and
    // listing it is also what makes those start watching it.
    void scan_new(Root& root, std::wstring_view name) {
        if (!root.file.empty() || name.empty()) return;
        const std::wstring top(name);
        if (!is_plain_folder(::GetFileAttributesW(joined(root.path, top).c_str()))) return;
        if (root.scanned.empty()) root.scanned_since = Clock::now();
        std::vector<std::wstring> pending{top};
        while (!pending.empty()) {
            const std::wstring folder = std::move(pending.back());
            pending.pop_back();
            list_folder(joined(root.path, folder), [&](const wchar_t* entry, DWORD attributes) {
                std::wstring relative = joined(folder, entry);
                post(ChangeKind::Create, root, relative);
                if (is_plain_folder(attributes)) pending.push_back(relative);
                root.scanned.insert(std::move(relative));
            });
        }
    }

    // An entry went (or was renamed): a record that later announces the same name is about
    // something new. So is everything that was below it.
    static void forget_scanned(Root& root, std::wstring_view name) {
        if (root.scanned.empty()) return;
        root.scanned.erase(std::wstring(name));
        std::wstring below(name);
        below.push_back(L'\\');
        std::erase_if(root.scanned,
                      [&](const std::wstring& entry) { return entry.starts_with(below); });
    }

    void release_scanned(bool quiet) {
        const auto now = Clock::now();
        for (auto& [key, root] : roots_) {
            if (!root->scanned.empty() && (quiet || now - root->scanned_since > kScannedMaxAge)) {
                std::unordered_set<std::wstring>().swap(root->scanned);
            }
        }
    }

    // The system dropped records: the changes they told of are gone, and are not reported.
    // What the reader keeps about the tree may be wrong now (a scanned name whose removal was
    // lost), and folders that came meanwhile may not be watched at all until opened; so the
    // tree is walked again, as at the start, and every folder in it opened.
    void repair(Root& root) {
        post_error("the change buffer of '" + root.prefix +
                   "' overflowed; some changes were not reported");
        root.after_old_name = false;
        std::unordered_set<std::wstring>().swap(root.scanned);
        if (root.file.empty()) open_tree(root.path);
    }

    // The watched folder went, or its handle stopped working. Its path names nothing (or
    // something else) from now on: said once, and its watch ends.
    void end_root(Root& root, DWORD error) {
        const DWORD attributes = ::GetFileAttributesW(
            (root.file.empty() ? root.path : joined(root.path, root.file)).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            post_path(ChangeKind::Remove, root.prefix);
        } else {
            post_error("stopped watching '" + root.prefix + "': " + system_text(error));
        }
        roots_.erase(root.key);  // no read is outstanding on it: it failed or was never made
    }

    // Opens every folder below `path`, top down.
    static void open_tree(const std::wstring& path) {
        std::vector<std::wstring> pending{path};
        while (!pending.empty()) {
            const std::wstring folder = std::move(pending.back());
            pending.pop_back();
            list_folder(folder, [&](const wchar_t* entry, DWORD attributes) {
                if (is_plain_folder(attributes)) pending.push_back(joined(folder, entry));
            });
        }
    }

    // ---- Posting -------------------------------------------------------------------------------

    void post(ChangeKind kind, const Root& root, std::wstring_view name) {
        // A watched plain file is reported under its own path (its name is left out).
        std::vector<std::string> paths(
            1, name.empty() ? root.prefix : watch_path(root.prefix, narrow(name)));
        batch_.emplace_back(ChangeEvent{kind, std::move(paths)});
    }

    void post_path(ChangeKind kind, const std::string& path) {
        batch_.emplace_back(ChangeEvent{kind, std::vector<std::string>(1, path)});
    }

    void post_error(std::string message) { batch_.emplace_back(Error{std::move(message)}); }

    void flush() {
        if (batch_.empty()) return;
        WatchBatch out;
        out.swap(batch_);
        try {
            callback_(std::move(out));
        } catch (...) {
            // A throwing callback must not take the reader thread (and the program) down.
        }
    }

    // ---- watch() -------------------------------------------------------------------------------

    Result<> add_root(const std::string& folder) {
        const auto fail = [&](const std::string& why) -> Result<> {
            return make_error("cannot watch '" + folder + "': " + why);
        };
        for (const auto& [key, root] : roots_) {
            if (root->prefix == folder) return {};
        }
        const std::optional<std::wstring> wide = widen_exact(folder);
        if (!wide) return fail("the path is not UTF-8 text");
        std::wstring path = long_path(*wide);
        if (path.empty()) return fail("not a path");

        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return fail(system_text(::GetLastError()));
        auto root = std::make_unique<Root>();
        root->prefix = folder;
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            // A plain file: its folder is watched, and only records naming it are kept.
            while (path.size() > 4 && (path.back() == L'\\' || path.back() == L'/')) {
                path.pop_back();
            }
            const size_t cut = path.find_last_of(L'\\');
            if (cut == std::wstring::npos || cut + 1 >= path.size()) return fail("not a folder");
            root->file = path.substr(cut + 1);
            path.resize(cut);
            // "\\?\C:" names the volume itself; its root folder is "\\?\C:\".
            if (path.ends_with(L':')) path.push_back(L'\\');
        }
        root->path = std::move(path);
        root->handle.reset(::CreateFileW(
            root->path.c_str(), FILE_LIST_DIRECTORY,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
        if (root->handle.get() == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            (void)root->handle.release();
            return fail(system_text(error));
        }
        BY_HANDLE_FILE_INFORMATION info;
        if (!::GetFileInformationByHandle(root->handle.get(), &info) ||
            !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return fail("not a folder or a file");
        }
        root->key = next_key_++;
        if (!::CreateIoCompletionPort(root->handle.get(), port_.get(), root->key, 0)) {
            return fail(system_text(::GetLastError()));
        }
        for (auto& buffer : root->buffers) {
            buffer = std::make_unique<DWORD[]>((buffer_size_ + sizeof(DWORD) - 1) / sizeof(DWORD));
        }
        root->reading = 1;  // arm() flips it
        if (!arm(*root)) return fail(system_text(::GetLastError()));
        // Armed first, then walked: a folder made during the walk is either walked or reported.
        if (root->file.empty()) open_tree(root->path);
        const ULONG_PTR key = root->key;
        roots_.emplace(key, std::move(root));
        return {};
    }

    WinHandle port_;
    Callback callback_;
    const DWORD buffer_size_;
    std::thread reader_;
    std::atomic<bool> stop_{false};

    std::mutex requests_mutex_;
    std::deque<Request> requests_;
    bool reader_done_ = false;

    // Reader thread only from here on.
    std::unordered_map<ULONG_PTR, std::unique_ptr<Root>> roots_;
    ULONG_PTR next_key_ = kFirstRootKey;
    WatchBatch batch_;
};

}  // namespace

#ifdef KESTROVA_TEST_BUILD
namespace windows_backend {

void set_change_buffer_size_for_testing(std::size_t bytes) {
    g_buffer_size.store(bytes == 0 ? kDefaultBufferSize : static_cast<DWORD>(bytes));
}

}  // namespace windows_backend
#endif

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(Callback callback) {
    if (!callback) return make_error("the file watcher needs a callback");
    WinHandle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!port) {
        return make_error("cannot start the file watcher: " + system_text(::GetLastError()));
    }
    auto watcher =
        std::make_unique<DirectoryWatcher>(std::move(port), std::move(callback), g_buffer_size);
    if (Result<> started = watcher->start(); !started) return started.error();
    return std::unique_ptr<FsWatcher>(std::move(watcher));
}

}  // namespace platform
