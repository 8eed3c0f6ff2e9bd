// The test builds' control socket (see platform/control_socket.h).

#include "platform/control_socket.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/runtime.h"
#include "linux/unique_fd.h"

namespace platform::linux_backend {

namespace {

// Reads one line through a buffer kept across calls; requests can be
// megabytes long, so byte-at-a-time reads would dominate.
class LineReader {
public:
    // The descriptor is borrowed: serve() owns it and outlives the reader, so nothing is closed
    // here.
    explicit LineReader(int fd) : fd_(fd) {}

    bool next(std::string& line) {
        while (true) {
            // The search resumes at scanned_, so a request arriving in many chunks has each byte
            // searched once instead of from the start after every read.
            const std::size_t newline = buffer_.find('\n', scanned_);
            if (newline != std::string::npos) {
                line.assign(buffer_, 0, newline);
                buffer_.erase(0, newline + 1);
                // What is left after the newline may already hold another whole line, so the next
                // search starts at its first byte.
                scanned_ = 0;
                return true;
            }
            scanned_ = buffer_.size();
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
            // End of stream and a read error both end the conversation; a last line without its
            // newline is dropped.
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
    std::size_t scanned_ = 0;
};

// One write() may take only part of a long reply, hence the loop. A failed write gives up on the
// rest without telling the caller.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The calling thread's time on a CPU and waiting for one (ns), as the
// scheduler counts them.
struct SchedTimes {
    std::int64_t run = 0;
    std::int64_t wait = 0;
};

// Leaves both counts at zero when the file can't be opened or doesn't start with two numbers.
SchedTimes sched_times() {
    SchedTimes t;
    if (FILE* f = std::fopen("/proc/thread-self/schedstat", "re")) {
        long long run = 0, wait = 0;
        if (std::fscanf(f, "%lld %lld", &run, &wait) == 2) t = {run, wait};
        std::fclose(f);
    }
    return t;
}

// Longest gap between ticks of a 10 ms UI-thread timer: how long the UI
// thread was kept from its other work; and, for that gap, how much of it the
// thread spent working and how much waiting for a CPU (the rest it slept or
// was blocked).
struct StallProbe {
    // Times here are in microseconds. They are atomic because the UI thread's timer writes them
    // while the socket's thread reads them for "stall_stop".
    std::atomic<gint64> last{0};
    std::atomic<gint64> longest{0};
    std::atomic<gint64> longest_run_us{0};
    std::atomic<gint64> longest_wait_us{0};
    SchedTimes last_sched;  // UI thread
    guint source = 0;       // UI thread

    void start() {
        last = g_get_monotonic_time();
        last_sched = sched_times();
        longest = longest_run_us = longest_wait_us = 0;
    }
};

gboolean stall_tick(gpointer data) {
    auto* probe = static_cast<StallProbe*>(data);
    const gint64 now = g_get_monotonic_time();
    const SchedTimes sched = sched_times();
    // Swapping in the new time yields the previous tick's. With ticks at 1,000,000 and 1,045,000
    // µs the gap is 45,000; if run grew by 30,000,000 ns and wait by 5,000,000 ns, the split is
    // 30,000 and 5,000 µs, leaving 10,000 asleep or blocked.
    const gint64 gap = now - probe->last.exchange(now);
    if (gap > probe->longest) {
        probe->longest = gap;
        probe->longest_run_us = (sched.run - probe->last_sched.run) / 1000;
        probe->longest_wait_us = (sched.wait - probe->last_sched.wait) / 1000;
    }
    // Updated on every tick, not just after a new longest gap, so that the next difference covers
    // one gap alone.
    probe->last_sched = sched;
    return G_SOURCE_CONTINUE;
}

// Serves one client at a time on its own thread; others wait in the listen queue until the current
// one disconnects.
class UnixControlSocket final : public ControlSocket {
public:
    UnixControlSocket(AppHandle app, Fd listener, ControlHandler handler)
        : app_(std::move(app)), listener_(std::move(listener)), handler_(std::move(handler)) {
        // Started in the body, once every member exists, because serve() uses them at once.
        thread_ = std::thread([this] { serve(); });
    }

    ~UnixControlSocket() override {
        // Set before the shutdowns: a thread they wake from accept4() or read() must find the flag
        // already true when it tests its loop.
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        {
            std::lock_guard lock(client_mutex_);
            if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
        }
        thread_.join();
    }

private:
    void serve() {
        while (!stopping_) {
            Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            {
                std::lock_guard lock(client_mutex_);
                // Tested under the lock the destructor takes. Either client_ is stored first and
                // the destructor shuts it down, or the destructor came first and this returns; a
                // client accepted in between can't leave join() waiting.
                if (stopping_) return;
                client_ = client.get();
            }
            std::string line;
            LineReader reader(client.get());
            while (reader.next(line)) {
                // With exceptions off, malformed text parses to a discarded value, which answer()
                // treats as a request without an op.
                const Result<Json> result = answer(Json::parse(line, nullptr, false));
                const Json reply = result ? Json{{"ok", true}, {"value", result.value()}}
                                          : Json{{"ok", false}, {"error", result.error().message}};
                write_all(client.get(), reply.dump() + "\n");
            }
            // The lock is released before `client` closes, as it was declared later. So client_ is
            // cleared while the descriptor is still open, and the destructor can't shut down a
            // reused number.
            std::lock_guard lock(client_mutex_);
            client_ = -1;
        }
    }

    // Runs on the socket's thread, so work that belongs to the UI thread is posted there.
    Result<Json> answer(const Json& request) {
        const std::string op = request.is_object() ? request.value("op", "") : "";
        const std::string label = request.is_object() ? request.value("window", "main") : "";
        Runtime& runtime = app_.runtime();
        const auto done = [](Result<> r) -> Result<Json> {
            if (!r) return r.error();
            return Json(nullptr);
        };
        if (op == "eval") return done(runtime.eval(label, request.value("script", "")));
        if (op == "navigate") {
            // Checked now because the posted navigation's own result is discarded. A success reply
            // means the navigation was queued, not that the page loaded.
            if (!runtime.has_window(label)) return no_window(label);
            runtime.run_on_ui([&runtime, label, url = request.value("url", "")] {
                (void)runtime.navigate(label, url);
            });
            return Json(nullptr);
        }
        if (op == "stall_start") {
            // Posted because sched_times() measures the calling thread, which must be the UI
            // thread. A repeated start removes the earlier timer first, so two never tick into one
            // probe.
            runtime.run_on_ui([probe = &probe_] {
                if (probe->source) g_source_remove(probe->source);
                probe->start();
                probe->source = g_timeout_add(10, stall_tick, probe);
            });
            return Json(nullptr);
        }
        if (op == "stall_stop") {
            // A gap still open when asked counts too.
            const gint64 open_gap = g_get_monotonic_time() - probe_.last;
            // If the longest closed gap is 30,000 µs and the last tick was 45,000 µs ago, the
            // answer is 45.0 ms with both split values null.
            const gint64 longest = std::max<gint64>(probe_.longest, open_gap);
            // The split is known for closed gaps only.
            const bool closed = longest == probe_.longest;
            return Json{{"longest_ms", static_cast<double>(longest) / 1000.0},
                        {"longest_run_ms",
                         closed ? Json(static_cast<double>(probe_.longest_run_us) / 1000.0)
                                : Json(nullptr)},
                        {"longest_wait_ms",
                         closed ? Json(static_cast<double>(probe_.longest_wait_us) / 1000.0)
                                : Json(nullptr)}};
        }
        // Also reached by requests that aren't objects; the handler runs on this thread, not the
        // UI thread.
        if (handler_) return handler_(app_, request);
        return make_error(ErrorCode::NotFound, "unknown request");
    }

    AppHandle app_;
    Fd listener_;
    ControlHandler handler_;
    // Its timer, once started, runs as long as the loop does; the socket
    // (and with it the probe) goes only after the loop has ended.
    StallProbe probe_;
    std::atomic<bool> stopping_{false};
    std::mutex client_mutex_;
    // A copy of the descriptor serve() owns, kept so the destructor can interrupt a blocked read;
    // -1 while there is no client. Guarded by client_mutex_.
    int client_ = -1;
    std::thread thread_;
};

}  // namespace

}  // namespace platform::linux_backend

namespace platform {

Result<std::unique_ptr<ControlSocket>> ControlSocket::start(AppHandle app, std::string path,
                                                            ControlHandler handler) {
    using namespace linux_backend;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes.
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return make_error(ErrorCode::InvalidArguments, "control socket path is empty or too long");
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return make_error(ErrorCode::Io, "cannot create the control socket");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    // bind() refuses a path that already exists, so a socket file left by an earlier run has to be
    // gone by now.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), 8) != 0)
        return make_error(ErrorCode::Io, "cannot listen on " + path);
    // std::thread reports failure by throwing; here that becomes an error result like the others.
    try {
        return std::unique_ptr<ControlSocket>(
            new UnixControlSocket(std::move(app), std::move(listener), std::move(handler)));
    } catch (const std::system_error&) {
        return make_error(ErrorCode::Unavailable, "cannot start the control socket's thread");
    }
}

}  // namespace platform
