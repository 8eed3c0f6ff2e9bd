// Test builds only: the end-to-end tests reach into the running program
// through the control socket (KESTROVA_TEST_HOOK names it). Besides what the
// platform layer answers itself, the program answers these requests, on the
// socket's thread.

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/page_message.h"
#include "platform/control_socket.h"
#include "shell/build_extras.h"

namespace kestrova {

namespace {

// A native listener of the page event, started by the first request for what
// it heard (which answers []); each request returns what it heard since the
// previous one. Only on request: a listener copying every message would add
// to what a benchmark of page delivery measures.
struct Heard {
    std::mutex mutex;
    bool listening = false;
    std::vector<platform::Json> payloads;
    // Menu items picked, by id, from the start: how a test sees a shortcut
    // whose item changes nothing on the screen act.
    std::vector<std::string> menu_picks;
};

platform::Result<platform::Json> answer(const platform::AppHandle& app, Background& background,
                                        const std::shared_ptr<Heard>& heard,
                                        const platform::Json& request) {
    const std::string op = request.value("op", "");
    if (op == "post") {
        // Posts page messages from threads of its own, as the folder watches do.
        const auto messages = request.value("messages", platform::Json::array());
        const auto threads = request.value("threads", 1);
        if (!messages.is_array() || threads < 1 || threads > 64)
            return platform::make_error(platform::ErrorCode::InvalidArguments,
                                        "post: messages must be an array, threads 1-64");
        // One thread posts them all at once, as a watch posts what it read;
        // with more, message i goes to thread i % threads, which posts its
        // share one by one, so that the threads' messages interleave.
        std::vector<std::thread> workers;
        if (threads == 1) {
            workers.emplace_back([&] {
                post_page_messages(app, messages.get_ref<const platform::Json::array_t&>());
            });
        }
        for (int t = 0; threads > 1 && t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (std::size_t i = static_cast<std::size_t>(t); i < messages.size();
                     i += static_cast<std::size_t>(threads))
                    post_page_message(app, messages[i]);
            });
        }
        for (auto& worker : workers) worker.join();
        return platform::Json(messages.size());
    }
    if (op == "post_path") {
        // A path as raw bytes, as the file system hands it over.
        std::string bytes;
        for (const auto& b : request.value("bytes", platform::Json::array()))
            bytes += static_cast<char>(b.get<int>());
        post_page_message(app, {{"type", request.value("type", "kestrova:folder-opened")},
                                {"path", platform::display_text(bytes)}});
        return platform::Json(nullptr);
    }
    if (op == "watch_folder") {
        // A watch as the open-folder flow starts one, without the dialog, for
        // benchmarks that drive the file system themselves.
        if (auto watched = background.watch(app, request.value("folder", "")); !watched)
            return watched.error();
        return platform::Json(nullptr);
    }
    if (op == "native_events") {
        std::lock_guard lock(heard->mutex);
        if (!std::exchange(heard->listening, true)) {
            app.listen(std::string(kPageEvent), [heard](const platform::Json& payload) {
                std::lock_guard lock(heard->mutex);
                heard->payloads.push_back(payload);
            });
        }
        platform::Json out(std::move(heard->payloads));
        heard->payloads.clear();
        return out;
    }
    if (op == "menu_picks") {
        std::lock_guard lock(heard->mutex);
        return platform::Json(std::exchange(heard->menu_picks, {}));
    }
    return platform::make_error(platform::ErrorCode::NotFound, "unknown request " + op);
}

}  // namespace

platform::Result<> start_build_extras(const platform::AppHandle& app, Background& background) {
    const char* path = std::getenv("KESTROVA_TEST_HOOK");
    if (!path || !*path) return {};
    auto heard = std::make_shared<Heard>();
    app.on_menu_event([heard](const platform::AppHandle&, const std::string& id) {
        std::lock_guard lock(heard->mutex);
        heard->menu_picks.push_back(id);
    });
    auto socket = platform::ControlSocket::start(
        app, path,
        [&background, heard](const platform::AppHandle& app, const platform::Json& request) {
            return answer(app, background, heard, request);
        });
    if (!socket) return socket.error();
    background.keep(std::shared_ptr<platform::ControlSocket>(std::move(*socket)));
    return {};
}

}  // namespace kestrova
