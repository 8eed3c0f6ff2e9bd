// The set-up every bare GTK 3 + WebKitGTK baseline shares, so the benchmarks
// compare the program with one and the same minimal window: the dark theme
// preferred, the fixture certificate pinned for localhost and 127.0.0.1, and
// one 1280x840 window holding a vertical box with the web view in it. Each
// baseline connects its own signals to the view, loads its page and then
// calls show_bare_window().

#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

namespace baseline {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// Opens the display and asks for the dark theme, as the program does.
// Prints why and returns false when there is no display.
inline bool init_bare_toolkit() {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open display\n");
        return false;
    }
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    return true;
}

// The default web context with the certificate at cert_path trusted for the
// fixture's host names. Prints why and returns nullptr when the file cannot
// be read. The context keeps its own reference to the certificate.
inline WebKitWebContext* pinned_context(const char* cert_path) {
    GError* error = nullptr;
    GRef<GTlsCertificate> cert(g_tls_certificate_new_from_file(cert_path, &error));
    if (!cert) {
        std::fprintf(stderr, "cannot read %s: %s\n", cert_path, error->message);
        g_clear_error(&error);
        return nullptr;
    }
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_allow_tls_certificate_for_host(context, cert.get(), "localhost");
    webkit_web_context_allow_tls_certificate_for_host(context, cert.get(), "127.0.0.1");
    return context;
}

// Creates the (not yet shown) window with its box and web view; closing the
// window quits the main loop. The view belongs to the window.
inline WebKitWebView* open_bare_window(WebKitWebContext* context) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    return view;
}

// Shows the window around view and gives the view the keyboard focus.
inline void show_bare_window(WebKitWebView* view) {
    gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    gtk_widget_grab_focus(GTK_WIDGET(view));
}

}  // namespace baseline
