// The baseline for the start-up benchmark: the least a GTK 3 + WebKitGTK
// program has to do to show the hosted page the way Kestrova does - one
// 1280x840 window preferring the dark theme, a vertical box holding a web
// view, the fixture certificate pinned for localhost and 127.0.0.1, and the
// page loaded. No menus, bridge scripts, icons or control socket.
//
//   bench_startup_bare URL CERT.pem
//
// Prints "loaded <monotonic microseconds>" once the load reaches FINISHED
// without a load-failed before it, or "failed <reason>"; and, for the
// runner's --trace, the steps the program's start-up trace shares with it in
// that trace's format (the first field, time since process start, is 0).

#include <time.h>

#include <cstdio>

#include "bare_webview.h"

namespace {

struct LoadState {
    bool failed = false;
    bool started = false;
    bool committed = false;
};

void mark(const char* step) {
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    std::printf("startup-trace 0 %" G_GINT64_FORMAT " %lld %s\n", g_get_monotonic_time(),
                static_cast<long long>(cpu.tv_sec) * 1000000 + cpu.tv_nsec / 1000, step);
    std::fflush(stdout);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    static_cast<LoadState*>(data)->failed = true;
    std::printf("failed %s: %s\n", uri, error ? error->message : "unknown error");
    std::fflush(stdout);
    return FALSE;
}

gboolean on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags flags,
                       gpointer data) {
    static_cast<LoadState*>(data)->failed = true;
    std::printf("failed %s: TLS errors 0x%x\n", uri, static_cast<unsigned>(flags));
    std::fflush(stdout);
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<LoadState*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        state->failed = false;
        if (!state->started) {
            state->started = true;
            mark("load started");
        }
    }
    if (event == WEBKIT_LOAD_COMMITTED && !state->committed) {
        state->committed = true;
        mark("load committed");
    }
    if (event == WEBKIT_LOAD_FINISHED && !state->failed) {
        std::printf("loaded %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL CERT.pem\n", argv[0]);
        return 2;
    }
    if (!baseline::init_bare_toolkit()) return 1;
    mark("gtk init");
    WebKitWebContext* context = baseline::pinned_context(argv[2]);
    if (!context) return 1;
    mark("web context");

    LoadState state;
    WebKitWebView* view = baseline::open_bare_window(context);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &state);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), &state);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &state);
    webkit_web_view_load_uri(view, argv[1]);
    mark("navigation started");

    baseline::show_bare_window(view);
    gtk_main();
    return 0;
}
