// Throughput, loss, latency and memory of the folder watcher as the program uses it, against a
// bare inotify record counter measured in the same run.
//
// Each (workload, reader, run) gets a fresh tree under /tmp and a fresh host process (this same
// binary started with --host). In "ours" the host is the program on the test backend: the
// program's own folder watch (FolderWatch) with its watcher, channel and page-message
// JSON, handing every message to the UI thread, which is the host's main thread draining the
// hand-over queue; only the web view is missing. In "bare" the host runs the least a recursive
// inotify reader can do. The host reports "ready", the parent runs the workload and then sends
// commands; CPU time is the whole host process's (getrusage). See README.md.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/test_backend.h"
#include "shell/startup.h"
#include "watch/folder_watcher.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Small helpers ----------------------------------------------------------------------------

[[noreturn]] void die(const std::string& what) {
    // Works in the host as well as in the parent. A host that exits here closes its pipe, so the
    // parent's read_line meets end of file and dies in turn. Status 2 stays apart from the 1 that
    // parent_main returns for a missed target.
    std::fprintf(stderr, "bench_watch: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

void make_dir(const std::string& path) {
    // Makes one level and treats an existing folder as a failure, so parents must be made first,
    // and a name used twice ends the run instead of upsetting the expected counts.
    if (::mkdir(path.c_str(), 0755) != 0) die("mkdir " + path);
}

void make_file(const std::string& path) {
    // The file is created empty and closed again. Opening and closing are not in the inotify mask,
    // so one call for a new name is one create event; an existing name would be opened without
    // one.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + path);
    ::close(fd);
}

void move(const std::string& from, const std::string& to) {
    // rename(2) cannot cross file systems, so both ends have to lie under the same run folder.
    // Inside the watched tree one call makes two records, moved-from and moved-to; across its edge
    // it makes one.
    if (::rename(from.c_str(), to.c_str()) != 0) die("rename " + from);
}

// Takes the field name with its colon. For "VmHWM:" and the line "VmHWM:     5120 kB", atol starts
// behind the colon, skips the blanks and stops at the unit, giving 5120. A file that cannot be
// opened or a field that is not there gives -1.
long status_kb(const char* field) {
    FILE* file = std::fopen("/proc/self/status", "re");
    if (!file) return -1;
    char line[256];
    long value = -1;
    const size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, field, len) == 0) value = std::atol(line + len);
    }
    std::fclose(file);
    return value;
}

std::string read_sysctl(const char* name) {
    std::string path = std::string("/proc/sys/fs/inotify/") + name;
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return "?";
    char line[64] = {};
    if (!std::fgets(line, sizeof line, file)) line[0] = '\0';
    std::fclose(file);
    std::string text = line;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// User + system time of every thread of this process.
int64_t process_cpu_ns() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return -1;
    const auto ns = [](const timeval& tv) {
        // Widened to 64 bits before multiplying. 1 s and 500,000 us become 1,000,000,000 +
        // 500,000,000 = 1,500,000,000 ns.
        return int64_t{tv.tv_sec} * 1'000'000'000 + int64_t{tv.tv_usec} * 1'000;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// CLOCK_MONOTONIC: the same clock in the parent and the host.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// ---- Workloads ---------------------------------------------------------------------------------

struct Expected {
    // Events the watcher should deliver: create, remove, modify, rename-from, rename-to.
    std::array<uint64_t, 5> kinds{};
    uint64_t total() const {
        uint64_t sum = 0;
        for (uint64_t n : kinds) sum += n;
        return sum;
    }
};

enum Kind { kCreate, kRemove, kModify, kFrom, kTo };

// One pattern of file changes. run_once calls setup, which may be null, before the host exists, so
// its changes raise no events, and run once the host has said ready. Both get the watched folder
// as root and an unwatched sibling as out.
struct Workload {
    const char* id;
    const char* what;
    std::function<void(const std::string& root, const std::string& out)> setup;
    std::function<void(const std::string& root, const std::string& out)> run;
    // What run has to produce, kind by kind in the order given at Expected. If a loop bound in run
    // changes, these numbers must follow, or the runs show lost or extra events that are not the
    // reader's doing.
    Expected expected;
};

std::string num(const char* prefix, int n) { return prefix + std::to_string(n); }

std::vector<Workload> workloads() {
    std::vector<Workload> list;
    list.push_back({"W1",
                    "10,000 files created in one folder",
                    [](const std::string& root, const std::string&) { make_dir(root + "/one"); },
                    [](const std::string& root, const std::string&) {
                        for (int i = 0; i < 10'000; ++i) make_file(root + "/one/" + num("f", i));
                    },
                    {{10'000, 0, 0, 0, 0}}});
    // Files follow their folder's mkdir at once, so some may exist before a watch on the folder
    // does. A reader has to list new folders to find those, without reporting twice the ones it
    // also gets records for. Expected are 200 folders + 200 x 50 files = 10,200 creates;
    // BareCounter does not list new folders and can come out lower.
    list.push_back({"W2",
                    "200 new folders, each filled with 50 files at once",
                    nullptr,
                    [](const std::string& root, const std::string&) {
                        for (int d = 0; d < 200; ++d) {
                            const std::string dir = root + "/" + num("n", d);
                            make_dir(dir);
                            for (int i = 0; i < 50; ++i) make_file(dir + "/" + num("f", i));
                        }
                    },
                    {{200 + 10'000, 0, 0, 0, 0}}});
    list.push_back({"W3",
                    "10,000 appends to 100 files",
                    [](const std::string& root, const std::string&) {
                        for (int i = 0; i < 100; ++i) make_file(root + "/" + num("log", i));
                    },
                    [](const std::string& root, const std::string&) {
                        // The files are opened ahead of the writes and stay open, so the rounds
                        // below do nothing but append: 100 rounds x 100 files = 10,000 modify
                        // events.
                        std::vector<int> fds;
                        for (int i = 0; i < 100; ++i) {
                            const std::string path = root + "/" + num("log", i);
                            fds.push_back(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
                            if (fds.back() < 0) die("open " + path);
                        }
                        // Round robin: consecutive identical records would be merged by the
                        // kernel, which would make the ground truth depend on timing.
                        const char line[] = "appended line of text\n";
                        for (int round = 0; round < 100; ++round) {
                            for (int fd : fds) {
                                if (::write(fd, line, sizeof line - 1) < 0) die("write");
                            }
                        }
                        for (int fd : fds) ::close(fd);
                    },
                    {{0, 0, 10'000, 0, 0}}});
    list.push_back({"W4",
                    "5,000 renames in the tree, 500 moves out, 500 moves in",
                    [](const std::string& root, const std::string& out) {
                        make_dir(root + "/a");
                        make_dir(root + "/b");
                        make_dir(out + "/pool");
                        for (int i = 0; i < 500; ++i) {
                            make_file(root + "/a/" + num("f", i));
                            make_file(out + "/pool/" + num("g", i));
                        }
                    },
                    [](const std::string& root, const std::string& out) {
                        // Holds where each file is now. Even rounds move to b, odd ones back to a,
                        // and the round is part of the new name, so no rename lands on an existing
                        // file. File 7 goes from a/f7 to b/r0-7 to a/r1-7 and ends as a/r9-7. Ten
                        // rounds of 500 give 5,000 moved-from and 5,000 moved-to.
                        std::string here[500];
                        for (int i = 0; i < 500; ++i) here[i] = root + "/a/" + num("f", i);
                        for (int round = 0; round < 10; ++round) {
                            const std::string dir = root + (round % 2 == 0 ? "/b/" : "/a/");
                            for (int i = 0; i < 500; ++i) {
                                std::string next =
                                    dir + "r" + std::to_string(round) + "-" + std::to_string(i);
                                move(here[i], next);
                                here[i] = std::move(next);
                            }
                        }
                        // A move out of the tree has no moved-to record inside it and is expected
                        // as a remove; the moves in below have no moved-from and are expected as
                        // creates. That is where the 500 and 500 come from.
                        for (int i = 0; i < 500; ++i) move(here[i], out + "/" + num("gone", i));
                        for (int i = 0; i < 500; ++i) {
                            move(out + "/pool/" + num("g", i), root + "/a/" + num("g", i));
                        }
                    },
                    {{500, 500, 0, 5'000, 5'000}}});
    list.push_back({"W5",
                    "rm -rf of 200 folders x 50 files",
                    [](const std::string& root, const std::string&) {
                        for (int d = 0; d < 200; ++d) {
                            const std::string dir = root + "/" + num("d", d);
                            make_dir(dir);
                            for (int i = 0; i < 50; ++i) make_file(dir + "/" + num("f", i));
                        }
                    },
                    [](const std::string& root, const std::string&) {
                        for (int d = 0; d < 200; ++d) {
                            const std::string dir = root + "/" + num("d", d);
                            // The files go before their folder because rmdir needs it empty. 200 x
                            // 50 unlinks and 200 rmdirs make the 10,200 removes, with each folder
                            // expected once although inotify also tells of its end through the
                            // folder's own watch.
                            for (int i = 0; i < 50; ++i) {
                                if (::unlink((dir + "/" + num("f", i)).c_str()) != 0) die("unlink");
                            }
                            if (::rmdir(dir.c_str()) != 0) die("rmdir " + dir);
                        }
                    },
                    {{0, 10'200, 0, 0, 0}}});
    list.push_back({"W6",
                    "100,000 files created in 100 folders",
                    [](const std::string& root, const std::string&) {
                        // The folders exist before the host starts, so their watches are in place
                        // when the files come. W2 differs in that its folders appear during the
                        // run.
                        for (int d = 0; d < 100; ++d) make_dir(root + "/" + num("d", d));
                    },
                    [](const std::string& root, const std::string&) {
                        for (int d = 0; d < 100; ++d) {
                            const std::string dir = root + "/" + num("d", d) + "/";
                            for (int i = 0; i < 1'000; ++i) make_file(dir + num("f", i));
                        }
                    },
                    {{100'000, 0, 0, 0, 0}}});
    // W6 again, but the host process is stopped (SIGSTOP) while it runs, as a starved or
    // suspended program would be; see run_stopped().
    list.push_back({"W6S", "W6 with the watching process stopped, then resumed", list.back().setup,
                    list.back().run, list.back().expected});
    list.push_back({"W7",
                    "2,000 files moved out one by one, then one file created",
                    [](const std::string& root, const std::string&) {
                        make_dir(root + "/trash-me");
                        for (int i = 0; i < 2'000; ++i)
                            make_file(root + "/trash-me/" + num("f", i));
                    },
                    [](const std::string& root, const std::string& out) {
                        // The moves leave 2,000 moved-from records without a partner. The one
                        // create in the expected counts is not made here: run_once makes
                        // mark-after itself, right behind this, so that it can take the time.
                        for (int i = 0; i < 2'000; ++i) {
                            move(root + "/trash-me/" + num("f", i), out + "/" + num("f", i));
                        }
                    },
                    {{1, 2'000, 0, 0, 0}}});
    return list;
}

// ---- The bare counter --------------------------------------------------------------------------

// The least a recursive inotify reader can do: same mask, same buffer, same poll on a stop
// fd; it adds watches for new folders but neither scans them nor builds paths for files.
class BareCounter {
public:
    // The last three are flags, not events: IN_ONLYDIR makes adding a watch fail on anything but a
    // folder, IN_DONT_FOLLOW keeps symbolic links from being followed, and IN_EXCL_UNLINK ends the
    // events for files already unlinked but still open.
    static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_EXCL_UNLINK | IN_ONLYDIR | IN_DONT_FOLLOW;

    explicit BareCounter(const std::string& root)
        : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), stop_(eventfd(0, EFD_CLOEXEC)) {
        if (fd_ < 0 || stop_ < 0) die("inotify_init1");
        add_tree(root);
        // Started last: add_tree has filled paths_ by then, and from here on the thread alone uses
        // it, which is why the map has no lock.
        thread_ = std::thread([this] { run(); });
    }
    // The eventfd write wakes the thread out of its endless poll. The join has to come before the
    // descriptors are closed, since run still polls both and reads fd_.
    ~BareCounter() {
        uint64_t one = 1;
        if (::write(stop_, &one, sizeof one) < 0) die("eventfd");
        thread_.join();
        ::close(fd_);
        ::close(stop_);
    }

    // Records that carry a name, added up one buffer at a time by the thread. BareReader copies
    // the number on each pump and sets it back to 0 on reset.
    std::atomic<uint64_t> records{0};
    std::atomic<uint64_t> overflows{0};

    // Marker files ("mark-...") created since the last call, with the time their record was read.
    std::vector<std::pair<std::string, int64_t>> take_marks() {
        std::lock_guard lock(marks_mutex_);
        // Moves the list out and leaves an empty one, so each marker is handed out once and the
        // lock is held no longer than the swap takes.
        return std::exchange(marks_, {});
    }

private:
    void add_tree(const std::string& top) {
        std::vector<std::string> pending{top};
        while (!pending.empty()) {
            std::string path = std::move(pending.back());
            pending.pop_back();
            // The watch is set before the folder is listed. A subfolder made in between shows up
            // in the listing, as a record, or both. Both does no harm, because the kernel returns
            // the same descriptor for a folder it already watches and the path stored under it is
            // the same.
            const int wd = inotify_add_watch(fd_, path.c_str(), kMask);
            if (wd < 0) continue;
            if (DIR* dir = ::opendir(path.c_str())) {
                while (const dirent* entry = ::readdir(dir)) {
                    if (entry->d_type == DT_DIR && std::strcmp(entry->d_name, ".") != 0 &&
                        std::strcmp(entry->d_name, "..") != 0) {
                        pending.push_back(path + "/" + entry->d_name);
                    }
                }
                ::closedir(dir);
            }
            paths_[wd] = std::move(path);
        }
    }

    void run() {
        alignas(inotify_event) static thread_local char buffer[64 * 1024];
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) continue;
            // Looked at ahead of the inotify descriptor, so when both are ready the thread stops
            // and leaves the queued records unread.
            if (fds[1].revents) return;
            for (;;) {
                const ssize_t got = ::read(fd_, buffer, sizeof buffer);
                if (got <= 0) break;
                uint64_t counted = 0;
                for (ssize_t pos = 0; pos < got;) {
                    const auto* record = reinterpret_cast<const inotify_event*>(buffer + pos);
                    // Advanced right away, because checks below leave the iteration with continue.
                    // len is the padded length of the name, so header plus len lands on the next
                    // record.
                    pos += static_cast<ssize_t>(sizeof(inotify_event) + record->len);
                    if (record->mask & IN_Q_OVERFLOW) overflows.fetch_add(1);
                    // Records without a name speak of the watched folder itself, of a watch that
                    // ended or of an overflow. Leaving them out makes a removed folder count once,
                    // through the named record from its parent.
                    if (record->len == 0) continue;
                    ++counted;
                    if ((record->mask & IN_CREATE) && std::strncmp(record->name, "mark-", 5) == 0) {
                        std::lock_guard lock(marks_mutex_);
                        marks_.emplace_back(record->name, now_ns());
                    }
                    if ((record->mask & IN_ISDIR) && (record->mask & (IN_CREATE | IN_MOVED_TO))) {
                        const auto it = paths_.find(record->wd);
                        if (it == paths_.end()) continue;
                        std::string path = it->second + "/" + record->name;
                        // The new folder is watched but not listed, so what was made in it before
                        // this call goes uncounted. For a folder moved within the tree the kernel
                        // returns the descriptor it already has, and the path stored under it is
                        // replaced.
                        const int wd = inotify_add_watch(fd_, path.c_str(), kMask);
                        if (wd >= 0) paths_[wd] = std::move(path);
                    }
                }
                records.fetch_add(counted, std::memory_order_relaxed);
                // read fills the buffer with whole records. The largest takes 16 + 255 + 1 = 272
                // bytes, so with 272 or more left over, that is with at most 65,264 bytes read,
                // another record would have fitted and the queue was empty. Stopping here saves a
                // read that would most likely find nothing.
                if (sizeof buffer - static_cast<size_t>(got) >=
                    sizeof(inotify_event) + NAME_MAX + 1) {
                    break;  // queue drained
                }
            }
        }
    }

    int fd_;
    int stop_;
    // Watch descriptor to folder path. It is needed to build the path of a new subfolder, since a
    // record holds just the descriptor and the last part of the name.
    std::unordered_map<int, std::string> paths_;
    std::mutex marks_mutex_;
    std::vector<std::pair<std::string, int64_t>> marks_;
    std::thread thread_;
};

// ---- Host process ------------------------------------------------------------------------------

// What a host has seen so far. pump() takes in what arrived since the last call; it runs on
// the host's main thread, which in "ours" is the program's UI thread.
class Reader {
public:
    virtual ~Reader() = default;
    virtual void pump() = 0;
    virtual void reset() = 0;

    // Events since the last reset, in the order create, remove, modify, rename-from, rename-to;
    // the result line and RunResult keep the same order. BareReader does not tell kinds apart and
    // puts everything in the first.
    std::array<uint64_t, 5> kinds{};
    uint64_t overflows = 0;
    std::map<std::string, int64_t> marks;  // marker name -> when its event was first seen
    std::vector<std::string> late;         // reported paths of files named "late" (ours only)

    uint64_t total() const {
        uint64_t sum = 0;
        for (uint64_t n : kinds) sum += n;
        return sum;
    }
};

class BareReader final : public Reader {
public:
    explicit BareReader(const std::string& root) : counter_(root) {}
    void pump() override {
        // Assigned, not added, because the counter holds the running total. That is also why reset
        // has to zero the counter: otherwise the next pump would bring the old total back.
        kinds[0] = counter_.records.load(std::memory_order_relaxed);
        overflows = counter_.overflows.load();
        for (auto& [name, when] : counter_.take_marks()) marks.emplace(name, when);
    }
    void reset() override {
        counter_.records.store(0);
        kinds = {};
    }

private:
    BareCounter counter_;
};

// The program on the test backend: start-up as the program does it, then a watcher thread
// started the way the open-folder flow starts one. Every page message the program posts ends
// up, after the hand-over to the UI thread, as a script evaluated in the main window.
class ProgramReader final : public Reader {
public:
    explicit ProgramReader(const std::string& root) : root_(root) {
        background_ = std::make_unique<kestrova::Background>();
        auto built = kestrova::build_app(*background_);
        if (!built) {
            std::fprintf(stderr, "%s\n", built.error().message.c_str());
            std::exit(2);
        }
        app_ = std::make_unique<platform::App>(std::move(built).value());
        // Taken after the App has moved to its lasting place in app_, so that the pointer is not
        // obtained from the object it was moved out of.
        runtime_ = &platform::testing::runtime_of(*app_);
        if (auto started = runtime_->start(); !started) {
            std::fprintf(stderr, "%s\n", started.error().message.c_str());
            std::exit(2);
        }
        // Measured after start-up and before the watch exists, so that tree_run_ours can subtract
        // it and be left with what the watch added.
        rss_before_watch_kb_ = status_kb("VmRSS:");
        auto watch = kestrova::FolderWatch::start(app_->handle(), root);
        if (!watch) {
            std::fprintf(stderr, "%s\n", watch.error().message.c_str());
            std::exit(2);
        }
        watch_ = std::move(watch).value();
    }

    bool started() const { return started_; }
    long rss_before_watch_kb() const { return rss_before_watch_kb_; }

    void pump() override {
        runtime_->drain();
        platform::testing::FakeWindow* window = runtime_->find("main");
        if (!window) return;
        // Page messages reach the window joined, one postMessage statement
        // per message.
        static constexpr std::string_view kPost = "w.postMessage(";
        for (const std::string& delivery : window->deliveries) {
            const std::string_view all(delivery);
            // Cuts the joined script where each statement starts, so a piece runs from one match
            // to the next. kPost also matches inside "window.postMessage("; a piece then ends with
            // the "windo" of its successor, which matches nothing in take.
            for (std::size_t at = all.find(kPost); at != std::string_view::npos;) {
                const std::size_t next = all.find(kPost, at + kPost.size());
                take(all.substr(at, next == std::string_view::npos ? all.size() - at : next - at));
                at = next;
            }
        }
        // Without this the next pump would count the same messages again.
        window->deliveries.clear();
    }
    void reset() override { kinds = {}; }

private:
    // Finds the fields by plain text search instead of parsing JSON, which works because the bench
    // chooses the file names and none of them needs escaping. A message without a kind is not a
    // change event; of those, the one that matters tells that the watcher has started.
    void take(std::string_view script) {
        static constexpr std::string_view kKind = "\"kind\":\"";
        static constexpr std::string_view kPaths = "\"paths\":[\"";
        const size_t kind = script.find(kKind);
        if (kind == std::string_view::npos) {
            if (script.find("\"kestrova:watcher-started\"") != std::string::npos) started_ = true;
            return;
        }
        const std::string_view text = std::string_view(script).substr(kind + kKind.size());
        if (text.starts_with("Create")) {
            // Counted before the path is cut out, so a create whose path cannot be found still
            // shows in the totals.
            ++kinds[0];
            const size_t from = script.find(kPaths, kind);
            const size_t to = script.find("\"]", from);
            if (from == std::string_view::npos || to == std::string_view::npos) return;
            const std::string_view path =
                std::string_view(script).substr(from + kPaths.size(), to - from - kPaths.size());
            if (path.ends_with("/late")) late.emplace_back(path);
            // Markers are known by their own name, at any depth.
            if (const size_t slash = path.rfind('/'); path.starts_with(root_) &&
                                                      slash != std::string_view::npos &&
                                                      path.substr(slash + 1).starts_with("mark-")) {
                // The time is taken here on the main thread, so latencies worked out from it
                // include the watcher, the message and the hand-over. emplace keeps the first time
                // if a marker is reported again.
                marks.emplace(std::string(path.substr(slash + 1)), now_ns());
            }
        } else if (text.starts_with("Remove")) {
            ++kinds[1];
        } else if (text.starts_with("Modify(Any")) {
            ++kinds[2];
        } else if (text.starts_with("Modify(Name(From")) {
            ++kinds[3];
        } else if (text.starts_with("Modify(Name(To")) {
            ++kinds[4];
        }
    }

    std::string root_;
    // Declared in the program's order: the background work outlives the application, and
    // the watch ends before either.
    std::unique_ptr<kestrova::Background> background_;
    std::unique_ptr<platform::App> app_;
    std::unique_ptr<kestrova::FolderWatch> watch_;
    platform::testing::TestRuntime* runtime_ = nullptr;
    bool started_ = false;
    long rss_before_watch_kb_ = 0;
};

// Keeps the reader pumping while waiting for the next line from the parent.
std::string next_command(Reader& reader) {
    // Bytes read but not yet used. They are kept between calls because one read may bring more
    // than one line, or just part of one.
    static std::string input;
    for (;;) {
        if (const size_t end = input.find('\n'); end != std::string::npos) {
            std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            return line;
        }
        // Together with the 1 ms poll below this pumps the reader about once a millisecond while
        // the parent is silent, so deliveries do not pile up until the next command.
        reader.pump();
        pollfd fd = {0, POLLIN, 0};
        if (::poll(&fd, 1, 1) > 0) {
            char chunk[256];
            const ssize_t got = ::read(0, chunk, sizeof chunk);
            // End of input, met when the parent closes its pipe, looks like an empty command, and
            // both host loops return on that.
            if (got <= 0) return "";
            input.append(chunk, static_cast<size_t>(got));
        }
    }
}

// Pumps until `done` or until nothing has arrived for `quiet`.
void pump_until(Reader& reader, const std::function<bool()>& done, std::chrono::seconds quiet) {
    // Progress is a change in total, and each change restarts the quiet time. With quiet at 3 s,
    // events at 0, 2 and 4 s keep it waiting until just after 7 s. It does not tell which way it
    // ended, so callers check their condition again where that matters.
    uint64_t last = reader.total();
    auto last_change = Clock::now();
    for (;;) {
        reader.pump();
        if (done()) return;
        if (const uint64_t now = reader.total(); now != last) {
            last = now;
            last_change = Clock::now();
        } else if (Clock::now() - last_change > quiet) {
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

int tree_host_main(const std::string& root);

int host_main(const std::string& mode, const std::string& root) {
    if (mode == "tree") return tree_host_main(root);
    const long rss_start = status_kb("VmRSS:");
    std::unique_ptr<Reader> reader;
    if (mode == "ours") {
        auto program = std::make_unique<ProgramReader>(root);
        // Nothing is changing in the tree yet, so total stays 0 and the quiet time acts as a plain
        // 10 s limit on starting the watcher.
        pump_until(
            *program, [&] { return program->started(); }, 10s);
        if (!program->started()) die("the watcher did not start");
        reader = std::move(program);
    } else {
        reader = std::make_unique<BareReader>(root);
    }
    // A probe that shows events flowing from end to end before the parent is told to begin. Its
    // event has to be taken in before reset, or it would count as one extra in the workload.
    make_file(root + "/.bench-ready");
    pump_until(
        *reader, [&] { return reader->total() >= 1; }, 5s);
    reader->reset();
    // Start-up and the first walk of the tree are over by now, so the CPU time covers the workload
    // and the waiting for its events.
    const int64_t cpu_start = process_cpu_ns();
    std::printf("ready\n");
    std::fflush(stdout);

    for (;;) {
        const std::string command = next_command(*reader);
        if (command.empty()) return 0;
        if (command.starts_with("expect ")) {
            // The number starts behind "expect ", which is 7 characters. With "expect 0", as W6S
            // sends it, the condition holds after the first pump and just the 200 ms below are
            // waited.
            const uint64_t expected = std::strtoull(command.c_str() + 7, nullptr, 10);
            pump_until(
                *reader, [&] { return reader->total() >= expected; }, 3s);
            // A little longer, to catch duplicates.
            const auto extra = Clock::now() + 200ms;
            while (Clock::now() < extra) {
                reader->pump();
                std::this_thread::sleep_for(1ms);
            }
            const int64_t cpu = process_cpu_ns() - cpu_start;
            const auto& k = reader->kinds;
            // Five kinds, overflows, CPU time in ns, then peak and starting memory in kB. run_once
            // reads them back by position, so the two formats have to change together.
            std::printf("result %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
                        " %" PRIu64 " %" PRId64 " %ld %ld\n",
                        k[0], k[1], k[2], k[3], k[4], reader->overflows, cpu, status_kb("VmHWM:"),
                        rss_start);
            std::fflush(stdout);
            return 0;
        }
        if (command.starts_with("await ")) {
            const std::string name = command.substr(6);
            const auto found = [&] { return reader->marks.contains(name); };
            pump_until(*reader, found, 60s);
            // The total goes along with the time because run_once uses it to tell how many events
            // had come by then. A time of -1 means the marker did not come and 60 s passed with
            // nothing new.
            std::printf("seen %" PRIu64 " %" PRId64 "\n", reader->total(),
                        found() ? reader->marks[name] : int64_t{-1});
        } else if (command == "late") {
            // The places where late files are made: d1 to d99 and the two folders changed while
            // the host was stopped, 99 + 2 = 101 paths. d0 is not among them because it has become
            // renamed-during.
            std::set<std::string> expected = {root + "/created-during/late",
                                              root + "/renamed-during/late"};
            for (int d = 1; d < 100; ++d)
                expected.insert(root + "/d" + std::to_string(d) + "/late");
            std::map<std::string, int> reported;
            for (const std::string& path : reader->late) ++reported[path];
            size_t correct = 0;
            // A path counts if it is expected and was reported exactly once. One reported twice
            // adds 2 to the reported number and 0 to this one.
            for (const auto& [path, times] : reported)
                correct += expected.contains(path) && times == 1;
            std::printf("late %zu %zu %zu\n", expected.size(), reader->late.size(), correct);
        } else {
            die("unknown command " + command);
        }
        std::fflush(stdout);
    }
}

// ---- Parent ------------------------------------------------------------------------------------

struct RunResult {
    std::array<uint64_t, 5> kinds{};
    uint64_t delivered = 0;
    uint64_t overflows = 0;
    int64_t cpu_ns = 0;
    long hwm_kb = 0;
    long rss_start_kb = 0;
    double workload_s = 0;
    uint64_t lost = 0;
    uint64_t extra = 0;
    double latency_ms = -1;        // W7: from the last create to its event
    uint64_t arrived_stopped = 0;  // W6S: events that arrived for the workload run while stopped
    size_t late_expected = 0;      // W6S: changes made after the resume ...
    size_t late_reported = 0;      // ... events reported for them ...
    size_t late_correct = 0;       // ... and those with the right path, exactly once
};

// Owns one host child and the two pipes to it. The constructor returns when the host has said
// ready, so a workload started after it is being watched; the destructor makes the host end and
// reaps it.
class HostProcess {
public:
    HostProcess(const std::string& mode, const std::string& root) {
        int to_child[2];
        int from_child[2];
        // O_CLOEXEC drops all four ends in the child at execv, while the copies dup2 puts on 0 and
        // 1 stay open. If the child kept the writing end of its own input, it would not see end of
        // file and the destructor would wait forever.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) die("pipe");
        pid_ = ::fork();
        if (pid_ < 0) die("fork");
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            const char* argv[] = {"bench_watch", "--host", mode.c_str(), root.c_str(), nullptr};
            ::execv("/proc/self/exe", const_cast<char* const*>(argv));
            // Reached when execv fails. _exit skips the exit handlers and the stdio buffers copied
            // from the parent, whose contents could otherwise be written out a second time.
            _exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        from_ = ::fdopen(from_child[0], "r");
        to_ = ::fdopen(to_child[1], "w");
        ready_line_ = read_line();
        if (ready_line_.rfind("ready", 0) != 0) die("host did not get ready");
    }
    ~HostProcess() {
        // Closed before waitpid, because end of input is what makes a waiting host return; the
        // other order would leave both processes waiting for each other.
        std::fclose(from_);
        std::fclose(to_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    pid_t pid() const { return pid_; }
    const std::string& ready_line() const { return ready_line_; }
    std::string ask(const std::string& command) {
        // Each command gets one answer line, and the two must stay in step. Without the flush the
        // command would sit in this process's buffer while read_line blocks.
        std::fprintf(to_, "%s\n", command.c_str());
        std::fflush(to_);
        return read_line();
    }

private:
    std::string read_line() {
        char line[512];
        if (!std::fgets(line, sizeof line, from_)) die("host gave no answer");
        return line;
    }

    pid_t pid_;
    FILE* from_;
    FILE* to_;
    std::string ready_line_;
};

RunResult run_once(const Workload& workload, const std::string& mode) {
    char pattern[] = "/tmp/bench-watch-XXXXXX";
    if (!::mkdtemp(pattern)) die("mkdtemp");
    const std::string base = pattern;
    // The watched tree and the outside folder share one fresh parent, so renames between them stay
    // on one file system and a single remove_all clears both.
    const std::string root = base + "/tree";
    const std::string out = base + "/outside";
    make_dir(root);
    make_dir(out);
    if (workload.setup) workload.setup(root, out);
    ::sync();

    const std::string id = workload.id;
    RunResult result;
    std::string answer;
    {
        // The inner scope ends the host before the tree is deleted, so the clean-up is not watched
        // and costs the host nothing.
        HostProcess host(mode, root);
        const auto start = Clock::now();
        if (id == "W6S") {
            ::kill(host.pid(), SIGSTOP);
            // The host cannot read while it is stopped, so records pile up in the kernel queue
            // until max_queued_events is reached, and further ones are dropped.
            workload.run(root, out);
            // Changes the kernel drops along with the workload's own.
            make_dir(root + "/created-during");
            // d0 was watched under its old name, so a reader that missed this rename would go on
            // reporting its files there. The file renamed-during/late below shows whether the new
            // path is known.
            move(root + "/d0", root + "/renamed-during");
            ::kill(host.pid(), SIGCONT);
            result.workload_s = std::chrono::duration<double>(Clock::now() - start).count();
            make_file(root + "/mark-resume");
            uint64_t seen = 0;
            std::sscanf(host.ask("await mark-resume").c_str(), "seen %" SCNu64, &seen);
            // Takes off the marker's own event: 501 seen means 500 before it. An answer that could
            // not be read leaves seen at 0, which must not wrap around.
            result.arrived_stopped = seen > 0 ? seen - 1 : 0;
            for (int d = 1; d < 100; ++d) make_file(root + "/" + num("d", d) + "/late");
            make_file(root + "/created-during/late");
            make_file(root + "/renamed-during/late");
            // Made after the late files, so by the time it is seen the host has had the chance to
            // report them before "late" asks for the tally.
            make_file(root + "/mark-end");
            host.ask("await mark-end");
            std::sscanf(host.ask("late").c_str(), "late %zu %zu %zu", &result.late_expected,
                        &result.late_reported, &result.late_correct);
            // After an overflow there is no fixed number of events to wait for, so 0 just collects
            // the counts, CPU time and memory.
            answer = host.ask("expect 0");
        } else {
            workload.run(root, out);
            uint64_t expected = workload.expected.total();
            if (id == "W7") {
                // Taken before the file is made, so the latency includes the create itself.
                // Created at 1,000,000 ns and seen at 4,500,000 ns gives 3.5 ms.
                const int64_t created = now_ns();
                make_file(root + "/mark-after");
                int64_t seen_at = -1;
                std::sscanf(host.ask("await mark-after").c_str(), "seen %*u %" SCNd64, &seen_at);
                if (seen_at >= 0) result.latency_ms = (seen_at - created) / 1e6;
            }
            // For W7 this span takes in the wait for mark-after as well as the moves.
            result.workload_s = std::chrono::duration<double>(Clock::now() - start).count();
            answer = host.ask("expect " + std::to_string(expected));
        }
    }
    std::sscanf(answer.c_str(),
                "result %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                " %" SCNd64 " %ld %ld",
                &result.kinds[0], &result.kinds[1], &result.kinds[2], &result.kinds[3],
                &result.kinds[4], &result.overflows, &result.cpu_ns, &result.hwm_kb,
                &result.rss_start_kb);

    for (uint64_t n : result.kinds) result.delivered += n;
    if (id != "W6S") {
        if (mode == "ours") {
            // Compared kind by kind so that errors cannot cancel out: with 1 create and 2,000
            // removes wanted, 0 creates and 2,001 removes are 1 lost and 1 extra although the sum
            // is right. The bare reader has a single figure, so its total is compared.
            for (size_t k = 0; k < 5; ++k) {
                const uint64_t want = workload.expected.kinds[k];
                if (result.kinds[k] < want) result.lost += want - result.kinds[k];
                if (result.kinds[k] > want) result.extra += result.kinds[k] - want;
            }
        } else {
            const uint64_t want = workload.expected.total();
            if (result.delivered < want) result.lost = want - result.delivered;
            if (result.delivered > want) result.extra = result.delivered - want;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    return result;
}

// values is a copy, so the caller's order survives the sort, and it must not be empty. An even
// count gives the upper of the middle two: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and index 2 holds 3.
template <class T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- Big tree ----------------------------------------------------------------------------------

// A tree shaped like a large repository: a wide bulk filled level by level (fan-out 6) and a
// chain of 20 folders below its last leaf, whose end is the deepest folder.
struct Tree {
    std::string root;
    std::string deepest;
    size_t folders = 0;  // below the root
};

Tree make_tree(const std::string& root, size_t folders) {
    constexpr size_t kChain = 20;
    constexpr size_t kFanOut = 6;
    Tree tree{root, root, 0};
    // The chain's share is set aside first: 200,000 folders are 199,980 in the bulk and 20 in the
    // chain. With 20 or fewer the chain alone is made, straight below the root.
    const size_t bulk = folders > kChain ? folders - kChain : 0;
    // A queue, so parents are filled in the order they were made and the tree grows level by
    // level. It cannot run empty in the loop, since each parent taken out puts at least one child
    // in.
    std::deque<std::string> unfilled{root};
    while (tree.folders < bulk) {
        const std::string parent = std::move(unfilled.front());
        unfilled.pop_front();
        for (size_t i = 0; i < kFanOut && tree.folders < bulk; ++i) {
            std::string child = parent + "/module-" + std::to_string(i);
            make_dir(child);
            ++tree.folders;
            // The latest child lies on the lowest level reached so far, so after the loop this is
            // the folder the chain hangs from.
            tree.deepest = child;
            unfilled.push_back(std::move(child));
        }
    }
    for (size_t i = 0; tree.folders < folders; ++i, ++tree.folders) {
        tree.deepest += "/level-" + std::to_string(i);
        make_dir(tree.deepest);
    }
    return tree;
}

// The limit on inotify watches in force here: a user namespace has its own, which can only be
// lower than the system's.
long watch_limit() {
    long limit = std::atol(read_sysctl("max_user_watches").c_str());
    if (FILE* file = std::fopen("/proc/sys/user/max_inotify_watches", "re")) {
        long own = 0;
        // A system limit of 0 or less counts as unknown, and then the other value is taken as it
        // is. With 1,000,000 for the system and 65,536 here the result is 65,536.
        if (std::fscanf(file, "%ld", &own) == 1 && own > 0 && (limit <= 0 || own < limit)) {
            limit = own;
        }
        std::fclose(file);
    }
    return limit;
}

long status_kb_of(pid_t pid, const char* field) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return -1;
    char line[256];
    long value = -1;
    const size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, field, len) == 0) value = std::atol(line + len);
    }
    std::fclose(file);
    return value;
}

// The host for the big tree: the program's watch on `root`, "ready" the moment the page
// message "kestrova:watcher-started" reaches the UI thread.
int tree_host_main(const std::string& root) {
    ProgramReader program(root);
    // Nothing changes in the tree while it is being walked, so total stays 0 and the 600 s limit
    // the whole start of the watch.
    pump_until(
        program, [&] { return program.started(); }, 600s);
    if (!program.started()) die("the watcher did not start");
    // Two readings in kB, one before the watch and one with it running; tree_run_ours works out
    // the growth per folder from them.
    std::printf("ready %ld %ld\n", program.rss_before_watch_kb(), status_kb("VmRSS:"));
    std::fflush(stdout);
    for (;;) {
        const std::string command = next_command(program);
        if (command.empty()) return 0;
        if (command.starts_with("await ")) {
            const std::string name = command.substr(6);
            const auto found = [&] { return program.marks.contains(name); };
            pump_until(program, found, 10s);
            std::printf("seen %" PRIu64 " %" PRId64 "\n", program.total(),
                        found() ? program.marks[name] : int64_t{-1});
        } else if (command == "memory") {
            std::printf("memory %ld\n", status_kb("VmHWM:"));
        } else {
            die("unknown command " + command);
        }
        std::fflush(stdout);
    }
}

// One reader's figures for one run. A default of -1 means not measured, and tree_main turns
// negative figures into a very large one before it takes the median.
struct TreeRun {
    double ready_s = 0;
    double peak_mb = 0;
    double deep_ms = -1;
    double watch_bytes_per_folder = -1;  // ours: RSS the watch added, per folder
};

TreeRun tree_run_ours(const Tree& tree, int run) {
    TreeRun result;
    const auto start = Clock::now();
    HostProcess host("tree", tree.root);
    // Runs from before the fork to the ready line, so process start and the program's own start-up
    // count too. The inotifywait run is timed from before its fork in the same way.
    result.ready_s = std::chrono::duration<double>(Clock::now() - start).count();
    long before_kb = 0, ready_kb = 0;
    std::sscanf(host.ready_line().c_str(), "ready %ld %ld", &before_kb, &ready_kb);
    // From kB to bytes, then per folder: a growth of 20,000 kB over 200,000 folders is 102.4 bytes
    // each.
    result.watch_bytes_per_folder = (ready_kb - before_kb) * 1024.0 / tree.folders;
    // The tree is shared by all runs, so reader and run number are part of the name; a marker that
    // already existed would raise no create event.
    const std::string mark = "mark-deep-ours-" + std::to_string(run);
    const int64_t created = now_ns();
    make_file(tree.deepest + "/" + mark);
    int64_t seen_at = -1;
    std::sscanf(host.ask("await " + mark).c_str(), "seen %*u %" SCNd64, &seen_at);
    if (seen_at >= 0) result.deep_ms = (seen_at - created) / 1e6;
    long hwm_kb = 0;
    std::sscanf(host.ask("memory").c_str(), "memory %ld", &hwm_kb);
    result.peak_mb = hwm_kb / 1024.0;
    return result;
}

// inotifywait -r, watching for the same kinds of change, as the reference.
TreeRun tree_run_inotifywait(const Tree& tree, int run) {
    TreeRun result;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) die("pipe");
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        const char* argv[] = {"inotifywait",
                              "-m",
                              "-r",
                              "-e",
                              "create,delete,modify,attrib,move,delete_self,move_self",
                              "--format",
                              "%w%f",
                              tree.root.c_str(),
                              nullptr};
        ::execvp("inotifywait", const_cast<char* const*>(argv));
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    FILE* events = ::fdopen(out[0], "r");
    FILE* messages = ::fdopen(err[0], "r");
    char line[8192];
    bool ready = false;
    // inotifywait reports its progress on standard error and says "Watches established" when the
    // recursive walk is done. End of file before that means it could not be started or gave up.
    while (!ready && std::fgets(line, sizeof line, messages)) {
        ready = std::strstr(line, "Watches established") != nullptr;
    }
    if (!ready) die("inotifywait did not get ready (is inotify-tools installed?)");
    result.ready_s = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string mark = "mark-deep-inotifywait-" + std::to_string(run);
    // fgets keeps the newline, so the expected line needs one too. The %w%f format prints the
    // watched folder and the name as one path.
    const std::string expected = tree.deepest + "/" + mark + "\n";
    const int64_t created = now_ns();
    make_file(tree.deepest + "/" + mark);
    while (std::fgets(line, sizeof line, events)) {
        if (expected == line) {
            result.deep_ms = (now_ns() - created) / 1e6;
            break;
        }
    }
    // Read while the process is still running: once it has ended, its status file no longer lists
    // memory.
    result.peak_mb = status_kb_of(pid, "VmHWM:") / 1024.0;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(events);
    std::fclose(messages);
    return result;
}

// Returns false when a target was missed (or the tree could not be watched at all).
bool tree_main(int runs, size_t folders, std::vector<std::string>& verdicts) {
    const long limit = watch_limit();
    std::printf("\nT: a tree of %zu folders, ours and inotifywait -r, %d runs each\n", folders,
                runs);
    // The tree needs a watch for each folder, and 1,000 are kept spare because the limit is shared
    // with the user's other programs. If it falls short the function returns before building
    // anything; an unknown limit, 0 or less, lets it go ahead.
    if (limit > 0 && static_cast<size_t>(limit) < folders + 1000) {
        std::printf(
            "    the inotify watch limit in force is %ld: raise it first, e.g.\n"
            "    sysctl fs.inotify.max_user_watches=%zu (and set it back afterwards)\n",
            limit, folders + 10'000);
        verdicts.push_back("  MISSED T: not run, the watch limit is below the tree");
        return false;
    }
    char pattern[] = "/tmp/bench-watch-XXXXXX";
    if (!::mkdtemp(pattern)) die("mkdtemp");
    const std::string base = pattern;
    make_dir(base + "/tree");
    const auto making = Clock::now();
    const Tree tree = make_tree(base + "/tree", folders);
    std::printf("    made in %.1f s; deepest folder at depth %zu\n",
                std::chrono::duration<double>(Clock::now() - making).count(),
                static_cast<size_t>(
                    std::count(tree.deepest.begin() + tree.root.size(), tree.deepest.end(), '/')));
    ::sync();

    std::vector<TreeRun> ours, theirs;
    for (int run = 0; run < runs; ++run) {
        // Alternating who goes first spreads the effect of a warm cache and of the load.
        if (run % 2 == 0) {
            ours.push_back(tree_run_ours(tree, run));
            theirs.push_back(tree_run_inotifywait(tree, run));
        } else {
            theirs.push_back(tree_run_inotifywait(tree, run));
            ours.push_back(tree_run_ours(tree, run));
        }
        std::printf(
            "    run %d: ours ready %.3f s, peak %.1f MB, deep %.1f ms, watch %.0f B/folder;"
            " inotifywait ready %.3f s, peak %.1f MB, deep %.1f ms\n",
            run + 1, ours.back().ready_s, ours.back().peak_mb, ours.back().deep_ms,
            ours.back().watch_bytes_per_folder, theirs.back().ready_s, theirs.back().peak_mb,
            theirs.back().deep_ms);
        std::fflush(stdout);
    }
    const auto med = [](const std::vector<TreeRun>& list, double TreeRun::*field) {
        std::vector<double> values;
        // A negative figure is swapped for 1e9 so that it sorts last: 3, -1, 4 becomes 3, 4, 1e9
        // with a median of 4. Left at -1, a change that was not seen would pass as the fastest.
        for (const TreeRun& one : list) values.push_back(one.*field < 0 ? 1e9 : one.*field);
        return median(values);
    };
    const double ready = med(ours, &TreeRun::ready_s);
    const double ready_ref = med(theirs, &TreeRun::ready_s);
    const double peak = med(ours, &TreeRun::peak_mb);
    const double peak_ref = med(theirs, &TreeRun::peak_mb);
    const double deep = med(ours, &TreeRun::deep_ms);
    const double deep_ref = med(theirs, &TreeRun::deep_ms);
    const double per_folder = med(ours, &TreeRun::watch_bytes_per_folder);
    std::printf("\n%-12s %9s %9s %9s %12s\n", "T (median)", "ready s", "peak MB", "deep ms",
                "peak B/fold");
    // The last column spreads the whole process's peak over the folders; the growth caused by the
    // watch alone is printed further down.
    std::printf("%-12s %9.3f %9.1f %9.1f %12.0f\n", "ours", ready, peak, deep,
                peak * 1048576 / folders);
    std::printf("%-12s %9.3f %9.1f %9.1f %12.0f\n", "inotifywait", ready_ref, peak_ref, deep_ref,
                peak_ref * 1048576 / folders);
    std::printf("%-12s %9.2f %9.2f\n", "ratio", ready / ready_ref, peak / peak_ref);
    std::printf("ours: the watch itself added %.0f bytes of RSS per folder (median)\n", per_folder);

    char text[256];
    bool ok = true;
    // format has to take exactly two doubles, in the order a, b. ok is and-ed with each outcome,
    // so one miss decides the return value whatever follows.
    const auto verdict = [&](bool met, const char* format, double a, double b) {
        std::snprintf(text, sizeof text, format, a, b);
        verdicts.push_back(std::string(met ? "  met   " : "  MISSED ") + text);
        ok &= met;
    };
    verdict(ready <= 1.1 * ready_ref, "T: ready <= 1.1 x inotifywait (%.3f s vs %.3f s)", ready,
            ready_ref);
    verdict(peak <= 1.5 * peak_ref, "T: peak RSS <= 1.5 x inotifywait (%.1f MB vs %.1f MB)", peak,
            peak_ref);
    // Judged against a fixed 50 ms; the inotifywait figure is printed for comparison and does not
    // decide.
    verdict(deep <= 50, "T: change in the deepest folder reported within 50 ms (%.1f ms, %.1f ms)",
            deep, deep_ref);

    const auto removing = Clock::now();
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    std::printf("    removed in %.1f s\n",
                std::chrono::duration<double>(Clock::now() - removing).count());
    return ok;
}

// Speed, CPU time and workload time are medians, so that one odd run does not decide, while loss,
// surplus and the late-file figures keep the worst run, so that one bad run does.
struct Summary {
    uint64_t delivered_median = 0;
    uint64_t lost_max = 0;
    uint64_t extra_max = 0;
    uint64_t overflow_runs = 0;
    double rate_median = 0;  // events per whole-process CPU-second
    double cpu_ms_median = 0;
    double hwm_mb_median = 0;
    double hwm_mb_max = 0;
    double start_mb = 0;
    double workload_s_median = 0;
    double latency_ms_median = -1;
    double latency_ms_max = -1;
    uint64_t arrived_stopped_median = 0;
    size_t late_expected = 0;
    // Starts at the largest value so that the first run's number replaces it in std::min; starting
    // from 0 it could not rise.
    size_t late_correct_min = SIZE_MAX;
    size_t late_reported_max = 0;
};

Summary summarize(const std::vector<RunResult>& runs) {
    Summary summary;
    std::vector<uint64_t> delivered, arrived;
    std::vector<double> rate, cpu, hwm, wall, latency;
    for (const RunResult& run : runs) {
        delivered.push_back(run.delivered);
        summary.lost_max = std::max(summary.lost_max, run.lost);
        summary.extra_max = std::max(summary.extra_max, run.extra);
        summary.overflow_runs += run.overflows > 0 ? 1 : 0;
        // Events per second of CPU time: 10,000 events for 50,000,000 ns make 200,000. A CPU time
        // of 0 or less gives 0 and avoids the division.
        rate.push_back(run.cpu_ns > 0 ? run.delivered * 1e9 / run.cpu_ns : 0);
        cpu.push_back(run.cpu_ns / 1e6);
        hwm.push_back(run.hwm_kb / 1024.0);
        summary.hwm_mb_max = std::max(summary.hwm_mb_max, run.hwm_kb / 1024.0);
        summary.start_mb = run.rss_start_kb / 1024.0;
        wall.push_back(run.workload_s);
        latency.push_back(run.latency_ms < 0 ? 1e9 : run.latency_ms);  // never seen: worst
        arrived.push_back(run.arrived_stopped);
        summary.late_expected = run.late_expected;
        summary.late_correct_min = std::min(summary.late_correct_min, run.late_correct);
        summary.late_reported_max = std::max(summary.late_reported_max, run.late_reported);
    }
    summary.delivered_median = median(delivered);
    summary.rate_median = median(rate);
    summary.cpu_ms_median = median(cpu);
    summary.hwm_mb_median = median(hwm);
    summary.workload_s_median = median(wall);
    summary.latency_ms_median = median(latency);
    summary.latency_ms_max = *std::max_element(latency.begin(), latency.end());
    summary.arrived_stopped_median = median(arrived);
    return summary;
}

int parent_main(int runs, const std::vector<std::string>& only, size_t tree_folders) {
    std::printf("inotify limits: max_user_watches=%s max_queued_events=%s max_user_instances=%s\n",
                read_sysctl("max_user_watches").c_str(), read_sysctl("max_queued_events").c_str(),
                read_sysctl("max_user_instances").c_str());
    std::printf("runs per workload and reader: %d (medians; lost/extra are the worst run)\n", runs);
    std::printf("ours = the program's watcher thread, channel, page messages and UI hand-over\n\n");
    std::printf("%-3s %-5s %8s %9s %6s %6s %5s %10s %9s %9s %9s %8s %6s\n", "wl", "read",
                "expected", "delivered", "lost", "extra", "ovfl", "ev/cpu-s", "cpu ms", "peak MB",
                "start MB", "wl s", "ratio");
    std::vector<std::string> verdicts;
    bool all_ok = true;
    const auto verdict = [&](bool ok, std::string text) {
        verdicts.push_back(std::string(ok ? "  met   " : "  MISSED ") + text);
        all_ok &= ok;
    };
    char text[256];
    for (const Workload& workload : workloads()) {
        const std::string id = workload.id;
        // An empty list stands for all workloads. With "T" alone no id matches, so the loop
        // measures nothing and just the big tree runs.
        if (!only.empty() && std::find(only.begin(), only.end(), id) == only.end()) continue;
        const bool stopped = id == "W6S";
        std::vector<RunResult> ours_runs, bare_runs;
        for (int run = 0; run < runs; ++run) {
            ours_runs.push_back(run_once(workload, "ours"));
            if (!stopped) bare_runs.push_back(run_once(workload, "bare"));
        }
        const Summary ours = summarize(ours_runs);
        // summarize needs at least one run and W6S has no bare ones, so it gets a default Summary,
        // whose rate of 0 in turn makes ratio 0.
        const Summary bare = stopped ? Summary{} : summarize(bare_runs);
        const double ratio = bare.rate_median > 0 ? ours.rate_median / bare.rate_median : 0;
        for (const auto& [name, s] : {std::pair{"ours", ours}, std::pair{"bare", bare}}) {
            if (stopped && std::strcmp(name, "bare") == 0) continue;
            std::printf("%-3s %-5s %8" PRIu64 " %9" PRIu64 " %6" PRIu64 " %6" PRIu64 " %5" PRIu64
                        " %10.0f %9.1f %9.2f %9.2f %8.3f",
                        workload.id, name, workload.expected.total(), s.delivered_median,
                        s.lost_max, s.extra_max, s.overflow_runs, s.rate_median, s.cpu_ms_median,
                        s.hwm_mb_median, s.start_mb, s.workload_s_median);
            if (std::strcmp(name, "ours") == 0 && !stopped) {
                std::printf(" %6.2f\n", ratio);
            } else {
                std::printf("\n");
            }
            if (id == "W7") {
                std::printf("    %s: create -> its event: median %.1f ms, worst %.1f ms\n", name,
                            s.latency_ms_median, s.latency_ms_max);
            }
        }
        if (stopped) {
            std::printf("    stopped: %" PRIu64 " of %" PRIu64
                        " events arrived (median; the rest overflowed the kernel queue)\n"
                        "    after the resume: %zu of %zu later changes arrived with the right "
                        "path (worst run), %zu events for them at most\n",
                        ours.arrived_stopped_median, workload.expected.total(),
                        ours.late_correct_min, ours.late_expected, ours.late_reported_max);
            std::snprintf(text, sizeof text,
                          "W6S: every change after the resume arrives with its right path "
                          "(%zu/%zu)",
                          ours.late_correct_min, ours.late_expected);
            // Both halves are needed: the first fails if a path is missing, wrong or doubled, the
            // second if there are further reports beside the right ones. 101 right out of 102
            // reported is a miss.
            verdict(ours.late_correct_min == ours.late_expected &&
                        ours.late_reported_max == ours.late_expected,
                    text);
        } else {
            std::snprintf(text, sizeof text,
                          "%s: no loss, no duplicates (lost %" PRIu64 ", extra %" PRIu64 ")",
                          workload.id, ours.lost_max, ours.extra_max);
            // Judged on the worst run of ours; what the bare reader loses shows in the table but
            // decides nothing.
            verdict(ours.lost_max == 0 && ours.extra_max == 0, text);
        }
        if (id == "W1" || id == "W3" || id == "W6") {
            std::snprintf(text, sizeof text, "%s: events per CPU-second >= 0.5 x bare (%.2f)",
                          workload.id, ratio);
            verdict(ratio >= 0.5, text);
        }
        if (id == "W6") {
            std::snprintf(text, sizeof text, "W6: peak memory <= 20 MB (%.2f MB, worst run)",
                          ours.hwm_mb_max);
            verdict(ours.hwm_mb_max <= 20, text);
        }
        if (id == "W7") {
            std::snprintf(text, sizeof text, "W7: create -> event < 50 ms (median %.1f ms)",
                          ours.latency_ms_median);
            verdict(ours.latency_ms_median < 50, text);
        }
        std::fflush(stdout);
    }
    // The big tree needs a raised watch limit: only run when asked for.
    if (std::find(only.begin(), only.end(), "T") != only.end()) {
        // &= does not short-circuit, so the tree is run and adds its verdicts even after an
        // earlier miss.
        all_ok &= tree_main(runs, tree_folders, verdicts);
    }
    std::printf("\ntargets:\n");
    for (const std::string& line : verdicts) std::printf("%s\n", line.c_str());
    return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The entry HostProcess uses when it starts this binary again, with mode and root behind the
    // flag. It is tested before the option loop, which would refuse --host with the usage text.
    if (argc == 4 && std::strcmp(argv[1], "--host") == 0) return host_main(argv[2], argv[3]);
    int runs = 3;
    size_t tree_folders = 200'000;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            // atoi gives 0 for text that is no number, and max lifts that to 1, since median needs
            // at least one value.
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--folders" && i + 1 < argc) {
            // At least 100 folders, which leaves 80 for the bulk beside the chain of 20.
            tree_folders = static_cast<size_t>(std::max(100L, std::atol(argv[++i])));
        } else if (arg.starts_with("W") || arg == "T") {
            only.push_back(arg);
        } else {
            std::fprintf(stderr, "usage: bench_watch [--runs N] [--folders N] [W1 W2 ... T]\n");
            return 2;
        }
    }
    return parent_main(runs, only, tree_folders);
}
