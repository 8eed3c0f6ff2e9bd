// The test builds' control socket on Windows (see platform/control_socket.h):
// a loopback TCP port, which the tests (outside Wine, or on the same machine)
// reach without anything Windows-specific of their own.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/runtime.h"
#include "core/unique_handle.h"
#include "platform/control_socket.h"

namespace platform {

namespace {

// Sockets need their own traits: the empty value is INVALID_SOCKET, not zero, and they are closed
// with closesocket().
struct SocketTraits {
    using Handle = SOCKET;
    static Handle null() { return INVALID_SOCKET; }
    static void release(Handle s) noexcept { closesocket(s); }
};
using Socket = UniqueHandle<SocketTraits>;

// Taken from the steady clock, so that setting the system time cannot distort a measured gap.
std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Longest gap between ticks of a 10 ms UI-thread timer: how long the UI
// thread was kept from its other work.
struct StallProbe {
    // Both values are in microseconds, and atomic because the socket thread resets and reads them
    // while the UI thread's timer updates them.
    std::atomic<std::int64_t> last{0};
    std::atomic<std::int64_t> longest{0};
    // Zero while no timer has been started.
    UINT_PTR timer = 0;  // UI thread
};
// A thread timer's callback gets no data of its own; there is one socket.
std::atomic<StallProbe*> g_probe{nullptr};

void CALLBACK stall_tick(HWND, UINT, UINT_PTR, DWORD) {
    StallProbe* probe = g_probe;
    if (!probe) return;
    const std::int64_t now = now_us();
    // The exchange stores this tick and yields the one before. Ticks at 1,000,000 and 1,250,000
    // give a gap of 250,000, so the UI thread was held up for about 250 ms.
    const std::int64_t gap = now - probe->last.exchange(now);
    if (gap > probe->longest) probe->longest = gap;
}

// Serves one client at a time on its own thread. A request is one line of JSON and gets one line
// in reply; further clients wait in the listen queue until the current one disconnects.
class TcpControlSocket final : public ControlSocket {
public:
    TcpControlSocket(AppHandle app, Socket listener, ControlHandler handler)
        : app_(std::move(app)), listener_(std::move(listener)), handler_(std::move(handler)) {
        // Set before the thread starts, so that a timer started by a request finds the probe.
        g_probe = &probe_;
        thread_ = std::thread([this] { serve(); });
    }

    ~TcpControlSocket() override {
        // Must come before the listener is closed: serve() takes a failed accept() as the end only
        // if this flag is set, and otherwise tries again.
        stopping_ = true;
        listener_.reset();  // accept() returns
        {
            std::lock_guard lock(client_mutex_);
            // Shut down rather than closed, which wakes a blocked recv() while serve() keeps
            // ownership of the handle.
            if (client_ != INVALID_SOCKET) shutdown(client_, SD_BOTH);
        }
        // The thread still uses the sockets and the probe, so both go only after it has ended. A
        // window_state request in progress can delay this by up to ten seconds.
        thread_.join();
        g_probe = nullptr;
        WSACleanup();
    }

private:
    void serve() {
        while (!stopping_) {
            Socket client(accept(listener_.get(), nullptr, nullptr));
            if (!client) {
                if (stopping_) return;
                continue;
            }
            {
                std::lock_guard lock(client_mutex_);
                // Asked again under the lock: the destructor may have looked at client_ before
                // this client was stored. Without the check nobody would shut this connection
                // down, and join() could wait on its recv() forever.
                if (stopping_) return;
                client_ = client.get();
            }
            // Lives as long as the connection, because one recv() may bring half a line or
            // several. After "A\nB" arrives, "A" is answered and "B" stays here until its newline
            // comes.
            std::string buffer;
            char chunk[65536];
            bool open = true;
            while (open) {
                std::size_t newline;
                while ((newline = buffer.find('\n')) == std::string::npos) {
                    const int n = recv(client.get(), chunk, sizeof(chunk), 0);
                    // Zero means the client closed the connection, a negative value an error;
                    // either way an unfinished line is dropped.
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    buffer.append(chunk, static_cast<std::size_t>(n));
                }
                if (!open) break;
                const std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                // With exceptions turned off, malformed JSON yields a value that is not an object,
                // which answer() treats as a request with an empty op.
                const Result<Json> result = answer(Json::parse(line, nullptr, false));
                const Json reply = result ? Json{{"ok", true}, {"value", result.value()}}
                                          : Json{{"ok", false}, {"error", result.error().message}};
                send_all(client.get(), reply.dump() + "\n");
            }
            std::lock_guard lock(client_mutex_);
            // Cleared under the lock before `client` closes the handle, so the destructor cannot
            // shut down a socket number that has since been reused.
            client_ = INVALID_SOCKET;
        }
    }

    static void send_all(SOCKET s, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            // send() may take only part of the text, so the loop goes on from `done`. The 1 MiB
            // cap keeps the length within an int: 2,500,000 bytes need at least three calls, the
            // last with 402,848.
            const int n =
                send(s, text.data() + done,
                     static_cast<int>(std::min<std::size_t>(text.size() - done, 1 << 20)), 0);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Runs on the socket thread, so work for the UI thread is posted to it. A request that names
    // no window means "main".
    Result<Json> answer(const Json& request) {
        const std::string op = request.is_object() ? request.value("op", "") : "";
        const std::string label = request.is_object() ? request.value("window", "main") : "";
        Runtime& runtime = app_.runtime();
        // Turns a result without a value into a reply whose value is null.
        const auto done = [](Result<> r) -> Result<Json> {
            if (!r) return r.error();
            return Json(nullptr);
        };
        if (op == "eval") return done(runtime.eval(label, request.value("script", "")));
        if (op == "navigate") {
            // Checked before posting because the task discards its own result; an ok reply means
            // the navigation was queued, not that the page has loaded.
            if (!runtime.has_window(label)) return no_window(label);
            runtime.run_on_ui([&runtime, label, url = request.value("url", "")] {
                (void)runtime.navigate(label, url);
            });
            return Json(nullptr);
        }
        if (op == "window_state") {
            // What the window system says of the window now, asked on the UI
            // thread: this thread waits, the UI thread never does.
            auto promise = std::make_shared<std::promise<Result<Json>>>();
            std::future<Result<Json>> answer = promise->get_future();
            runtime.run_on_ui([&runtime, label, promise] {
                auto state = runtime.window_state(label);
                if (!state) {
                    promise->set_value(state.error());
                    return;
                }
                promise->set_value(Json{{"visible", state->visible},
                                        {"focused", state->focused},
                                        {"minimized", state->minimized}});
            });
            if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
                return make_error(ErrorCode::Failed, "the UI thread did not answer");
            try {
                return answer.get();
            } catch (const std::future_error&) {
                return make_error(ErrorCode::Failed, "the run loop ended first");
            }
        }
        if (op == "stall_start") {
            // Counted from now, also while the timer is on its way.
            probe_.last = now_us();
            probe_.longest = 0;
            runtime.run_on_ui([probe = &probe_] {
                // A repeated start replaces the running timer instead of adding a second. This
                // happens in a UI-thread task because a timer without a window belongs to the
                // thread that sets it.
                if (probe->timer) KillTimer(nullptr, probe->timer);
                probe->last = now_us();
                probe->longest = 0;
                probe->timer = SetTimer(nullptr, 0, 10, stall_tick);
            });
            return Json(nullptr);
        }
        if (op == "stall_stop") {
            // A gap still open when asked counts too.
            const std::int64_t open_gap = now_us() - probe_.last;
            // With a longest gap of 40,000 and the last tick 120,000 microseconds ago, the reply
            // is 120.0. The timer itself keeps running.
            const std::int64_t longest = std::max<std::int64_t>(probe_.longest, open_gap);
            return Json{{"longest_ms", static_cast<double>(longest) / 1000.0}};
        }
        // Reached only for ops not handled above, so the handler cannot replace a built-in one. It
        // is called on the socket thread.
        if (handler_) return handler_(app_, request);
        return make_error(ErrorCode::NotFound, "unknown request");
    }

    AppHandle app_;
    Socket listener_;
    ControlHandler handler_;
    // Its timer, once started, runs as long as the loop does; the socket
    // (and with it the probe) goes only after the loop has ended.
    StallProbe probe_;
    std::atomic<bool> stopping_{false};
    std::mutex client_mutex_;
    // A second view of the handle that serve() owns, guarded by client_mutex_ so the destructor
    // can reach the current connection.
    SOCKET client_ = INVALID_SOCKET;
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ControlSocket>> ControlSocket::start(AppHandle app, std::string port,
                                                            ControlHandler handler) {
    unsigned number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole text must be a number in range: "80x" fails because parsing stops early, "0" and
    // "65536" because of the limits.
    if (port.empty() || error != std::errc{} || end != port.data() + port.size() || number < 1 ||
        number > 65535)
        return make_error(ErrorCode::InvalidArguments,
                          "control socket: \"" + port + "\" is not a TCP port number");
    WSADATA wsa;
    // A successful startup needs one matching WSACleanup(): from `fail`, from the catch below, or
    // from the destructor once the socket object exists.
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return make_error(ErrorCode::Io, "control socket: cannot start Winsock");
    Socket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const auto fail = [](const std::string& what) {
        // Read first, since WSACleanup() could overwrite the last error.
        const int code = WSAGetLastError();
        WSACleanup();
        return make_error(ErrorCode::Io,
                          "control socket: " + what + " (error " + std::to_string(code) + ")");
    };
    if (!listener) return fail("cannot create a socket");
    // No other program may share the port the test chose.
    BOOL exclusive = TRUE;
    setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(number));
    // Bound to the loopback address only, so other machines cannot connect.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener.get(), 8) != 0)
        return fail("cannot listen on 127.0.0.1:" + port);
    try {
        return std::unique_ptr<ControlSocket>(
            new TcpControlSocket(std::move(app), std::move(listener), std::move(handler)));
    } catch (const std::system_error&) {
        // A constructor that throws never gets its destructor run, so the cleanup has to happen
        // here.
        WSACleanup();
        return make_error(ErrorCode::Unavailable, "cannot start the control socket's thread");
    }
}

}  // namespace platform
