// Test builds only: a control socket through which the end-to-end tests reach
// into the running program (evaluate a script, navigate, post page messages).
// Release builds never call start_test_hook with the hook enabled.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "gtk/gtk_runtime.h"

namespace platform::gtk {

namespace {

// Owns one descriptor and closes it at the end of the scope; a negative value owns nothing. Copies
// are forbidden because two owners would close the same number twice, and by then it could belong
// to another file.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads one line through a buffer kept across calls; requests can be
// megabytes long, so byte-at-a-time reads would dominate.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // scanned_ marks the part already known to hold no newline, so a long line is not searched
    // again after each read. With "ab" buffered and "c\nd" arriving, the search resumes at 2,
    // finds the newline at 3, returns "abc" and keeps "d". At end of input or on a read error it
    // returns false, and an unfinished line is not delivered.
    bool next(std::string& line) {
        while (true) {
            const std::size_t newline = buffer_.find('\n', scanned_);
            if (newline != std::string::npos) {
                line.assign(buffer_, 0, newline);
                buffer_.erase(0, newline + 1);
                scanned_ = 0;
                return true;
            }
            scanned_ = buffer_.size();
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
    std::size_t scanned_ = 0;
};

// One write may accept only part of the text, so the loop goes on from what was taken.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Longest gap between ticks of a 10 ms UI-thread timer: how long the UI
// thread was kept from its other work.
struct StallProbe {
    // Atomic because the socket thread reads the probe for stall_stop while the UI thread's timer
    // updates it.
    std::atomic<gint64> last{0};
    std::atomic<gint64> longest{0};
    std::atomic<guint> source{0};
};

StallProbe& stall_probe() {
    static StallProbe probe;
    return probe;
}

gboolean stall_tick(gpointer) {
    StallProbe& probe = stall_probe();
    const gint64 now = g_get_monotonic_time();
    // The exchange stores this tick and yields the previous one. An idle UI thread gives gaps near
    // 10000 microseconds; one blocked for 80 ms shows up as a gap of at least about 80000.
    const gint64 gap = now - probe.last.exchange(now);
    if (gap > probe.longest) probe.longest = gap;
    return G_SOURCE_CONTINUE;
}

}  // namespace

void GtkRuntime::start_test_hook() {
    if (!config().test_hook) return;
    const char* path = std::getenv("KESTROVA_TEST_HOOK");
    if (!path || !*path) return;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener < 0 || std::strlen(path) >= sizeof(address.sun_path)) return;
    // The length test above leaves room for the terminating zero. The path is unlinked next
    // because bind() fails if a socket file from an earlier run is still there.
    std::strcpy(address.sun_path, path);
    ::unlink(path);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 8) != 0) {
        ::close(listener);
        return;
    }
    // The detached thread holds this shared reference, so the runtime stays alive while it serves.
    auto self = std::static_pointer_cast<GtkRuntime>(shared_from_this());
    std::thread([self, listener] {
        Fd server(listener);
        while (true) {
            Fd client(::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (client.fd < 0) continue;
            std::string line;
            LineReader reader(client.fd);
            // Clients are served one at a time: the next connection is accepted only after this
            // one ends.
            while (reader.next(line)) {
                Json request = Json::parse(line, nullptr, false);
                Json reply;
                // Parsing does not throw; a line that is not a JSON object gets an empty op and
                // falls through to test_hook_, or to the "unknown request" error if there is none.
                const std::string op = request.is_object() ? request.value("op", "") : "";
                const std::string label =
                    request.is_object() ? request.value("window", "main") : "";
                Result<Json> result = make_error("unknown request");
                if (op == "eval") {
                    // This is not the UI thread, so an ok reply says that the script was queued,
                    // not that it has run.
                    auto r = self->eval(label, request.value("script", ""));
                    result = r ? Result<Json>(Json(nullptr)) : Result<Json>(r.error());
                } else if (op == "navigate") {
                    auto r = self->navigate(label, request.value("url", ""));
                    result = r ? Result<Json>(Json(nullptr)) : Result<Json>(r.error());
                } else if (op == "stall_start") {
                    // Resets the probe on the UI thread, where the ticks run, so no tick can fall
                    // between the steps. An earlier timer is removed first, or two would tick into
                    // the same probe.
                    self->run_on_ui([] {
                        StallProbe& probe = stall_probe();
                        if (probe.source) g_source_remove(probe.source);
                        probe.last = g_get_monotonic_time();
                        probe.longest = 0;
                        probe.source = g_timeout_add(10, stall_tick, nullptr);
                    });
                    result = Json(nullptr);
                } else if (op == "stall_stop") {
                    StallProbe& probe = stall_probe();
                    // A gap still open when asked counts too.
                    const gint64 open_gap = g_get_monotonic_time() - probe.last;
                    const gint64 longest = std::max<gint64>(probe.longest, open_gap);
                    // Microseconds to milliseconds: 25300 becomes 25.3.
                    result = Json{{"longest_ms", static_cast<double>(longest) / 1000.0}};
                } else if (self->test_hook_) {
                    result = self->test_hook_(self->handle(), request);
                }
                reply = result ? Json{{"ok", true}, {"value", result.value()}}
                               : Json{{"ok", false}, {"error", result.error().message}};
                write_all(client.fd, reply.dump() + "\n");
            }
        }
    }).detach();
}

}  // namespace platform::gtk
