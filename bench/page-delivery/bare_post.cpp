// The baseline for the page-delivery benchmark: a bare GTK 3 + WebKitGTK
// window (as in bench/startup) that loads the bench page and, when told,
// has one worker thread post page messages into it the simplest reasonable
// way: the worker formats each message's script and pushes it onto a mutex
// FIFO; an idle source on the UI thread drains the FIFO, one
// webkit_web_view_evaluate_javascript per message.
//
//   bench_page_delivery_bare URL CERT.pem [MESSAGES] [BATCH] [JOIN]
//
// MESSAGES defaults to 100000. BATCH is how many scripts one idle dispatch
// evaluates: 0 (the default) takes everything queued at that moment in one
// go; N > 0 takes at most N and leaves the rest to the next dispatch. JOIN 0
// (the default) evaluates each message on its own; JOIN N > 0 joins the
// scripts taken at a dispatch into evaluations of at most N statements, in
// order (each message still its own postMessage call).
//
// Control, by signal, so the runner can time it from outside:
//   SIGUSR1  start the 10 ms stall timer and the worker ("go <mono us>")
//   SIGUSR2  print the longest gap between stall-timer ticks
//            ("stall <ms>"), when the worker finished pushing and when the
//            last script was handed to WebKit ("pushed/drained <mono us>")
//   SIGTERM  quit
// Every line on stdout carries g_get_monotonic_time() where it has a time.

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "bare_webview.h"

namespace {

struct Bench {
    WebKitWebView* view = nullptr;
    std::string origin;
    long messages = 100000;
    std::size_t batch = 0;  // 0: everything queued per dispatch
    std::size_t join = 0;   // 0: one evaluation per message
    bool load_failed = false;

    // The FIFO between the worker and the UI thread.
    std::mutex mutex;
    std::deque<std::string> queue;
    bool scheduled = false;

    std::thread worker;
    gint64 pushed_at = 0;   // worker thread, read after join
    gint64 drained_at = 0;  // UI thread
    long evaluated = 0;     // UI thread

    // The stall probe, UI thread only.
    guint stall_source = 0;
    gint64 stall_last = 0;
    gint64 stall_longest = 0;
};

gboolean drain(gpointer data) {
    auto* bench = static_cast<Bench*>(data);
    std::deque<std::string> taken;
    {
        std::lock_guard lock(bench->mutex);
        if (bench->batch == 0 || bench->queue.size() <= bench->batch) {
            taken.swap(bench->queue);
        } else {
            for (std::size_t i = 0; i < bench->batch; ++i) {
                taken.push_back(std::move(bench->queue.front()));
                bench->queue.pop_front();
            }
        }
    }
    const auto evaluate = [bench](const std::string& script) {
        webkit_web_view_evaluate_javascript(bench->view, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    };
    if (bench->join == 0) {
        for (const std::string& script : taken) evaluate(script);
    } else {
        std::string joined;
        std::size_t n = 0;
        for (const std::string& script : taken) {
            joined += script;
            if (++n == bench->join) {
                evaluate(joined);
                joined.clear();
                n = 0;
            }
        }
        if (n) evaluate(joined);
    }
    bench->evaluated += static_cast<long>(taken.size());
    if (bench->evaluated == bench->messages) bench->drained_at = g_get_monotonic_time();
    std::lock_guard lock(bench->mutex);
    if (bench->queue.empty()) {
        bench->scheduled = false;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void push(Bench* bench, std::string script) {
    bool wake = false;
    {
        std::lock_guard lock(bench->mutex);
        bench->queue.push_back(std::move(script));
        if (!bench->scheduled) bench->scheduled = wake = true;
    }
    if (wake) g_idle_add_full(G_PRIORITY_DEFAULT, drain, bench, nullptr);
}

// The same text the program sends: the payload as compact JSON with its keys
// in sorted order, posted with the page's origin as the target.
std::string message_script(const Bench& bench, long seq) {
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/w/file-%06ld.txt", seq + 1);
    std::string script = "window.postMessage({\"kind\":\"Create(Any)\",\"paths\":[\"";
    script += path;
    script += "\"],\"seq\":";
    script += std::to_string(seq);
    script += ",\"type\":\"kestrova:file-changed\"}, '";
    script += bench.origin;
    script += "');";
    return script;
}

gboolean stall_tick(gpointer data) {
    auto* bench = static_cast<Bench*>(data);
    const gint64 now = g_get_monotonic_time();
    const gint64 gap = now - bench->stall_last;
    bench->stall_last = now;
    if (gap > bench->stall_longest) bench->stall_longest = gap;
    return G_SOURCE_CONTINUE;
}

gboolean on_go(gpointer data) {
    auto* bench = static_cast<Bench*>(data);
    if (bench->worker.joinable()) return G_SOURCE_CONTINUE;
    bench->stall_last = g_get_monotonic_time();
    bench->stall_longest = 0;
    bench->stall_source = g_timeout_add(10, stall_tick, bench);
    std::printf("go %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
    std::fflush(stdout);
    bench->worker = std::thread([bench] {
        for (long i = 0; i < bench->messages; ++i) push(bench, message_script(*bench, i));
        bench->pushed_at = g_get_monotonic_time();
    });
    return G_SOURCE_CONTINUE;
}

gboolean on_report(gpointer data) {
    auto* bench = static_cast<Bench*>(data);
    // The gap still open counts too: the UI thread may be busy right now.
    const gint64 open_gap = bench->stall_source ? g_get_monotonic_time() - bench->stall_last : 0;
    const gint64 longest = std::max(bench->stall_longest, open_gap);
    if (bench->worker.joinable()) bench->worker.join();
    std::printf("stall %.3f\npushed %" G_GINT64_FORMAT "\ndrained %" G_GINT64_FORMAT
                "\nevaluated %ld\n",
                static_cast<double>(longest) / 1000.0, bench->pushed_at, bench->drained_at,
                bench->evaluated);
    std::fflush(stdout);
    return G_SOURCE_CONTINUE;
}

gboolean on_quit(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    static_cast<Bench*>(data)->load_failed = true;
    std::printf("failed %s: %s\n", uri, error ? error->message : "unknown error");
    std::fflush(stdout);
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* bench = static_cast<Bench*>(data);
    if (event == WEBKIT_LOAD_STARTED) bench->load_failed = false;
    if (event == WEBKIT_LOAD_FINISHED && !bench->load_failed) {
        std::printf("loaded %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 6) {
        std::fprintf(stderr, "usage: %s URL CERT.pem [MESSAGES] [BATCH] [JOIN]\n", argv[0]);
        return 2;
    }
    Bench bench;
    const std::string url = argv[1];
    // The target origin is the page's own: scheme://host[:port] of the URL.
    const std::size_t authority = url.find("://");
    bench.origin =
        authority == std::string::npos ? url : url.substr(0, url.find('/', authority + 3));
    if (argc > 3) bench.messages = std::strtol(argv[3], nullptr, 10);
    if (argc > 4) bench.batch = static_cast<std::size_t>(std::strtoul(argv[4], nullptr, 10));
    if (argc > 5) bench.join = static_cast<std::size_t>(std::strtoul(argv[5], nullptr, 10));
    if (bench.messages < 1) {
        std::fprintf(stderr, "MESSAGES must be at least 1\n");
        return 2;
    }

    if (!baseline::init_bare_toolkit()) return 1;
    WebKitWebContext* context = baseline::pinned_context(argv[2]);
    if (!context) return 1;

    bench.view = baseline::open_bare_window(context);
    g_signal_connect(bench.view, "load-failed", G_CALLBACK(on_load_failed), &bench);
    g_signal_connect(bench.view, "load-changed", G_CALLBACK(on_load_changed), &bench);
    webkit_web_view_load_uri(bench.view, url.c_str());

    g_unix_signal_add(SIGUSR1, on_go, &bench);
    g_unix_signal_add(SIGUSR2, on_report, &bench);
    g_unix_signal_add(SIGTERM, on_quit, nullptr);
    g_unix_signal_add(SIGINT, on_quit, nullptr);

    baseline::show_bare_window(bench.view);
    gtk_main();
    if (bench.worker.joinable()) bench.worker.join();
    return 0;
}
