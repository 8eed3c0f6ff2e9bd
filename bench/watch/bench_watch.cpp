// Throughput, loss and memory of the inotify watcher against a bare inotify record counter.
//
// Each (workload, reader, run) gets a fresh tree under /tmp and a fresh host process (this same
// binary started with --host) so that peak memory is the reader's own. The host watches the
// tree, reports "ready", the parent runs the workload, tells the host how many events the
// workload made, and the host waits for them and reports counts, the reader thread's CPU time
// and its VmHWM. See README.md.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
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
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fs_watcher.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Small helpers ----------------------------------------------------------------------------

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_watch: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

void make_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0) die("mkdir " + path);
}

void make_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + path);
    ::close(fd);
}

void move(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) die("rename " + from);
}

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

int64_t thread_cpu_ns(pthread_t thread) {
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0) return -1;
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) return -1;
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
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

struct Workload {
    const char* id;
    const char* what;
    std::function<void(const std::string& root, const std::string& out)> setup;
    std::function<void(const std::string& root, const std::string& out)> run;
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
                        for (int d = 0; d < 100; ++d) make_dir(root + "/" + num("d", d));
                    },
                    [](const std::string& root, const std::string&) {
                        for (int d = 0; d < 100; ++d) {
                            const std::string dir = root + "/" + num("d", d) + "/";
                            for (int i = 0; i < 1'000; ++i) make_file(dir + num("f", i));
                        }
                    },
                    {{100'000, 0, 0, 0, 0}}});
    return list;
}

// ---- The bare counter --------------------------------------------------------------------------

// The least a recursive inotify reader can do: same mask, same buffer, same poll on a stop
// fd; it adds watches for new folders but neither scans them nor builds paths for files.
class BareCounter {
public:
    static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_EXCL_UNLINK | IN_ONLYDIR | IN_DONT_FOLLOW;

    explicit BareCounter(const std::string& root)
        : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), stop_(eventfd(0, EFD_CLOEXEC)) {
        if (fd_ < 0 || stop_ < 0) die("inotify_init1");
        add_tree(root);
        thread_ = std::thread([this] { run(); });
    }
    ~BareCounter() {
        uint64_t one = 1;
        if (::write(stop_, &one, sizeof one) < 0) die("eventfd");
        thread_.join();
        ::close(fd_);
        ::close(stop_);
    }

    std::atomic<uint64_t> records{0};
    std::atomic<uint64_t> overflows{0};
    pthread_t thread() { return thread_.native_handle(); }

private:
    void add_tree(const std::string& top) {
        std::vector<std::string> pending{top};
        while (!pending.empty()) {
            std::string path = std::move(pending.back());
            pending.pop_back();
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
            if (fds[1].revents) return;
            for (;;) {
                const ssize_t got = ::read(fd_, buffer, sizeof buffer);
                if (got <= 0) break;
                uint64_t counted = 0;
                for (ssize_t pos = 0; pos < got;) {
                    const auto* record = reinterpret_cast<const inotify_event*>(buffer + pos);
                    pos += static_cast<ssize_t>(sizeof(inotify_event) + record->len);
                    if (record->mask & IN_Q_OVERFLOW) overflows.fetch_add(1);
                    if (record->len == 0) continue;
                    ++counted;
                    if ((record->mask & IN_ISDIR) && (record->mask & (IN_CREATE | IN_MOVED_TO))) {
                        const auto it = paths_.find(record->wd);
                        if (it == paths_.end()) continue;
                        std::string path = it->second + "/" + record->name;
                        const int wd = inotify_add_watch(fd_, path.c_str(), kMask);
                        if (wd >= 0) paths_[wd] = std::move(path);
                    }
                }
                records.fetch_add(counted, std::memory_order_relaxed);
                if (sizeof buffer - static_cast<size_t>(got) >=
                    sizeof(inotify_event) + NAME_MAX + 1) {
                    break;  // queue drained
                }
            }
        }
    }

    int fd_;
    int stop_;
    std::unordered_map<int, std::string> paths_;
    std::thread thread_;
};

// ---- Host process ------------------------------------------------------------------------------

struct Tally {
    std::array<std::atomic<uint64_t>, 5> kinds{};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> overflows{0};
    std::atomic<bool> have_thread{false};
    pthread_t thread{};

    uint64_t total() const {
        uint64_t sum = 0;
        for (const auto& n : kinds) sum += n.load(std::memory_order_relaxed);
        return sum;
    }
};

// Waits until `total()` reaches `expected`, then a little more to catch extras.
template <class TotalFn>
void wait_for_events(uint64_t expected, TotalFn total) {
    uint64_t last = total();
    auto last_change = Clock::now();
    while (total() < expected && Clock::now() - last_change < 3s) {
        std::this_thread::sleep_for(2ms);
        if (const uint64_t now = total(); now != last) {
            last = now;
            last_change = Clock::now();
        }
    }
    std::this_thread::sleep_for(200ms);
}

int host_main(const std::string& mode, const std::string& root) {
    const long rss_start = status_kb("VmRSS:");
    const std::string sentinel = root + "/.bench-ready";
    uint64_t expected = 0;
    auto read_expected = [&] {
        if (std::scanf("%" SCNu64, &expected) != 1) die("reading the expected count");
    };

    if (mode == "ours") {
        Tally tally;
        auto created = platform::FsWatcher::create([&tally](platform::WatchItem item) {
            if (!tally.have_thread.load(std::memory_order_relaxed)) {
                tally.thread = pthread_self();
                tally.have_thread.store(true);
            }
            if (auto* event = std::get_if<platform::ChangeEvent>(&item)) {
                tally.kinds[static_cast<size_t>(event->kind)].fetch_add(1,
                                                                        std::memory_order_relaxed);
            } else {
                tally.errors.fetch_add(1);
                if (std::get<platform::Error>(item).message.find("overflow") != std::string::npos) {
                    tally.overflows.fetch_add(1);
                }
            }
        });
        if (!created) {
            std::fprintf(stderr, "%s\n", created.error().message.c_str());
            return 2;
        }
        auto watcher = std::move(created).value();
        if (auto watched = watcher->watch(root); !watched) {
            std::fprintf(stderr, "%s\n", watched.error().message.c_str());
            return 2;
        }
        make_file(sentinel);
        wait_for_events(1, [&] { return tally.total(); });
        for (auto& n : tally.kinds) n.store(0);
        const int64_t cpu_start = thread_cpu_ns(tally.thread);
        std::printf("ready\n");
        std::fflush(stdout);
        read_expected();
        wait_for_events(expected, [&] { return tally.total(); });
        const int64_t cpu = thread_cpu_ns(tally.thread) - cpu_start;
        std::printf("result %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
                    " %" PRIu64 " %" PRId64 " %ld %ld\n",
                    tally.kinds[0].load(), tally.kinds[1].load(), tally.kinds[2].load(),
                    tally.kinds[3].load(), tally.kinds[4].load(), tally.errors.load(),
                    tally.overflows.load(), cpu, status_kb("VmHWM:"), rss_start);
    } else {
        BareCounter bare(root);
        make_file(sentinel);
        wait_for_events(1, [&] { return bare.records.load(); });
        bare.records.store(0);
        const int64_t cpu_start = thread_cpu_ns(bare.thread());
        std::printf("ready\n");
        std::fflush(stdout);
        read_expected();
        wait_for_events(expected, [&] { return bare.records.load(); });
        const int64_t cpu = thread_cpu_ns(bare.thread()) - cpu_start;
        std::printf("result %" PRIu64 " 0 0 0 0 0 %" PRIu64 " %" PRId64 " %ld %ld\n",
                    bare.records.load(), bare.overflows.load(), cpu, status_kb("VmHWM:"),
                    rss_start);
    }
    std::fflush(stdout);
    return 0;
}

// ---- Parent ------------------------------------------------------------------------------------

struct RunResult {
    std::array<uint64_t, 5> kinds{};
    uint64_t delivered = 0;
    uint64_t errors = 0;
    uint64_t overflows = 0;
    int64_t cpu_ns = 0;
    long hwm_kb = 0;
    long rss_start_kb = 0;
    double workload_s = 0;
    uint64_t lost = 0;
    uint64_t extra = 0;
};

RunResult run_once(const Workload& workload, const std::string& mode) {
    char pattern[] = "/tmp/bench-watch-XXXXXX";
    if (!::mkdtemp(pattern)) die("mkdtemp");
    const std::string base = pattern;
    const std::string root = base + "/tree";
    const std::string out = base + "/outside";
    make_dir(root);
    make_dir(out);
    if (workload.setup) workload.setup(root, out);
    ::sync();

    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) die("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        const char* argv[] = {"bench_watch", "--host", mode.c_str(), root.c_str(), nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        _exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    FILE* from = ::fdopen(from_child[0], "r");
    FILE* to = ::fdopen(to_child[1], "w");
    char line[512];
    if (!std::fgets(line, sizeof line, from) || std::strncmp(line, "ready", 5) != 0) {
        die("host did not get ready");
    }

    const auto start = Clock::now();
    workload.run(root, out);
    RunResult result;
    result.workload_s = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(to, "%" PRIu64 "\n", workload.expected.total());
    std::fflush(to);

    if (!std::fgets(line, sizeof line, from)) die("host gave no result");
    std::sscanf(line,
                "result %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                " %" SCNu64 " %" SCNd64 " %ld %ld",
                &result.kinds[0], &result.kinds[1], &result.kinds[2], &result.kinds[3],
                &result.kinds[4], &result.errors, &result.overflows, &result.cpu_ns, &result.hwm_kb,
                &result.rss_start_kb);
    std::fclose(from);
    std::fclose(to);
    int status = 0;
    ::waitpid(pid, &status, 0);

    for (uint64_t n : result.kinds) result.delivered += n;
    if (mode == "ours") {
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
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    return result;
}

template <class T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Summary {
    uint64_t delivered_median = 0;
    uint64_t lost_max = 0;
    uint64_t extra_max = 0;
    uint64_t overflow_runs = 0;
    double rate_median = 0;  // events per reader CPU-second
    double cpu_ms_median = 0;
    double hwm_mb_median = 0;
    double hwm_mb_max = 0;
    double start_mb = 0;
    double workload_s_median = 0;
};

Summary summarize(const std::vector<RunResult>& runs) {
    Summary summary;
    std::vector<uint64_t> delivered;
    std::vector<double> rate, cpu, hwm, wall;
    for (const RunResult& run : runs) {
        delivered.push_back(run.delivered);
        summary.lost_max = std::max(summary.lost_max, run.lost);
        summary.extra_max = std::max(summary.extra_max, run.extra);
        summary.overflow_runs += run.overflows > 0 ? 1 : 0;
        rate.push_back(run.cpu_ns > 0 ? run.delivered * 1e9 / run.cpu_ns : 0);
        cpu.push_back(run.cpu_ns / 1e6);
        hwm.push_back(run.hwm_kb / 1024.0);
        summary.hwm_mb_max = std::max(summary.hwm_mb_max, run.hwm_kb / 1024.0);
        summary.start_mb = run.rss_start_kb / 1024.0;
        wall.push_back(run.workload_s);
    }
    summary.delivered_median = median(delivered);
    summary.rate_median = median(rate);
    summary.cpu_ms_median = median(cpu);
    summary.hwm_mb_median = median(hwm);
    summary.workload_s_median = median(wall);
    return summary;
}

int parent_main(int runs, const std::vector<std::string>& only) {
    std::printf("inotify limits: max_user_watches=%s max_queued_events=%s max_user_instances=%s\n",
                read_sysctl("max_user_watches").c_str(), read_sysctl("max_queued_events").c_str(),
                read_sysctl("max_user_instances").c_str());
    std::printf("runs per workload and reader: %d (medians; lost/extra are the worst run)\n\n",
                runs);
    std::printf("%-3s %-5s %8s %9s %6s %6s %5s %10s %9s %9s %9s %8s %6s\n", "wl", "read",
                "expected", "delivered", "lost", "extra", "ovfl", "ev/cpu-s", "cpu ms", "peak MB",
                "start MB", "wl s", "ratio");
    bool all_ok = true;
    for (const Workload& workload : workloads()) {
        if (!only.empty() && std::find(only.begin(), only.end(), workload.id) == only.end()) {
            continue;
        }
        std::vector<RunResult> ours_runs, bare_runs;
        for (int run = 0; run < runs; ++run) {
            ours_runs.push_back(run_once(workload, "ours"));
            bare_runs.push_back(run_once(workload, "bare"));
        }
        const Summary ours = summarize(ours_runs);
        const Summary bare = summarize(bare_runs);
        const double ratio = bare.rate_median > 0 ? ours.rate_median / bare.rate_median : 0;
        for (const auto& [name, s] : {std::pair{"ours", ours}, std::pair{"bare", bare}}) {
            std::printf("%-3s %-5s %8" PRIu64 " %9" PRIu64 " %6" PRIu64 " %6" PRIu64 " %5" PRIu64
                        " %10.0f %9.1f %9.2f %9.2f %8.3f",
                        workload.id, name, workload.expected.total(), s.delivered_median,
                        s.lost_max, s.extra_max, s.overflow_runs, s.rate_median, s.cpu_ms_median,
                        s.hwm_mb_median, s.start_mb, s.workload_s_median);
            if (std::strcmp(name, "ours") == 0) {
                std::printf(" %6.2f\n", ratio);
            } else {
                std::printf("\n");
            }
        }
        all_ok &= ours.lost_max == 0 && ours.extra_max == 0;
        std::fflush(stdout);
    }
    std::printf("\n%s\n", all_ok ? "watcher: no loss, no duplicates in any run"
                                 : "watcher: LOSS OR DUPLICATES in some run");
    return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--host") == 0) return host_main(argv[2], argv[3]);
    int runs = 3;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg.starts_with("W")) {
            only.push_back(arg);
        } else {
            std::fprintf(stderr, "usage: bench_watch [--runs N] [W1 W2 ...]\n");
            return 2;
        }
    }
    return parent_main(runs, only);
}
