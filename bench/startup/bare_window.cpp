// The baseline for the start-up benchmark: the least a GTK 3 + WebKitGTK
// program has to do to show the hosted page the way Kestrova does - one
// 1280x840 window preferring the dark theme, a vertical box holding a web
// view, the fixture certificate pinned for localhost and 127.0.0.1, and the
// page loaded. No menus, bridge scripts, icons or control socket.
//
//   bench_startup_bare URL CERT.pem
//
// Prints "loaded <monotonic microseconds>" once the load reaches FINISHED
// without a load-failed before it, or "failed <reason>".

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct LoadState {
    bool failed = false;
};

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
    if (event == WEBKIT_LOAD_STARTED) state->failed = false;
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
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    GError* error = nullptr;
    GRef<GTlsCertificate> cert(g_tls_certificate_new_from_file(argv[2], &error));
    if (!cert) {
        std::fprintf(stderr, "cannot read %s: %s\n", argv[2], error->message);
        g_clear_error(&error);
        return 1;
    }
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_allow_tls_certificate_for_host(context, cert.get(), "localhost");
    webkit_web_context_allow_tls_certificate_for_host(context, cert.get(), "127.0.0.1");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    LoadState state;
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &state);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), &state);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &state);
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    webkit_web_view_load_uri(view, argv[1]);

    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    gtk_main();
    return 0;
}
