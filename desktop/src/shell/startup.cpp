#include "shell/startup.h"

#include <mutex>
#include <thread>

#include "bridge/page_message.h"
#include "build_config.h"
#include "menus/app_menu.h"
#include "shell/config.h"
#include "update/updater.h"
#include "watch/folder_watcher.h"

namespace kestrova {

namespace {

// Test builds only: lets the end-to-end tests post page messages into the
// running program from a thread of their own, as the folder watcher will.
platform::Result<platform::Json> test_hook(const platform::AppHandle& app,
                                           const platform::Json& request) {
    const std::string op = request.value("op", "");
    if (op == "post") {
        const auto messages = request.value("messages", platform::Json::array());
        const auto threads = request.value("threads", 1);
        if (!messages.is_array() || threads < 1 || threads > 64)
            return platform::make_error("post: messages must be an array, threads 1-64");
        // Message i goes to thread i % threads; each thread posts its share in order.
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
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
        // Starts a watcher thread as the open-folder flow would, without the
        // dialog, for benchmarks that drive the file system themselves.
        std::thread(run_folder_watcher, WatcherStart{app, request.value("folder", "")}).detach();
        return platform::Json(nullptr);
    }
    if (op == "native_events") {
        // A native listener of the page event, registered on first use; each
        // call returns what it heard since the previous one.
        struct Heard {
            std::mutex mutex;
            std::vector<platform::Json> payloads;
        };
        static auto heard = [&app] {
            auto h = std::make_shared<Heard>();
            app.listen(std::string(kPageEvent), [h](const platform::Json& payload) {
                std::lock_guard lock(h->mutex);
                h->payloads.push_back(payload);
            });
            return h;
        }();
        std::lock_guard lock(heard->mutex);
        platform::Json out(std::move(heard->payloads));
        heard->payloads.clear();
        return out;
    }
    return platform::make_error("unknown request " + op);
}

}  // namespace

platform::CommandTable command_table() {
    // The auto-start and developer-tools commands join this table when they
    // are built; until then page calls of them get "not found".
    return {};
}

platform::Result<> setup(const platform::AppHandle& app) {
    // 1. The context-menu script goes here once it is built.
    // 2. The application menu and its handler.
    if (auto menu = install_app_menu(app); !menu) return menu.error();
    // 3. The tray and 4. the close-request handler go here once they are built.
    return {};
}

platform::Result<platform::App> build_app() {
    platform::Builder builder;
    builder.service(platform::dialog_service())
        .service(updater_registration())
        .service(platform::login_item_service({}))
        .commands(command_table())
        .setup(&setup);
    if constexpr (build::kTestBuild) builder.test_hook(&test_hook);
    return std::move(builder).build(make_config());
}

std::string fatal_message(const platform::Error& error) {
    return "error while running Kestrova Desktop: " + error.message;
}

}  // namespace kestrova
