#pragma once

// Release-on-destroy owners for the GLib handles the Linux backend holds, one
// UniqueHandle kind each. GLib and GIO only: the autostart entry, which needs
// no toolkit, uses them too.

#include <gio/gio.h>

#include <string>

#include "core/unique_handle.h"

namespace platform::linux_backend {

template <class T>
struct GObjectTraits {
    using Handle = T*;
    static Handle null() { return nullptr; }
    static void release(Handle object) noexcept { g_object_unref(object); }
};

// An owned GObject reference.
template <class T>
using GRef = UniqueHandle<GObjectTraits<T>>;

// Takes an extra reference to an object owned elsewhere.
template <class T>
GRef<T> add_ref(T* object) {
    return GRef<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// Anything else GLib hands over that one call gives back.
template <class T, auto Release>
struct GPointerTraits {
    using Handle = T*;
    static Handle null() { return nullptr; }
    static void release(Handle pointer) noexcept { Release(pointer); }
};
template <class T, auto Release>
using GOwned = UniqueHandle<GPointerTraits<T, Release>>;

using GText = GOwned<char, g_free>;  // a string allocated by GLib
using GBytesRef = GOwned<GBytes, g_bytes_unref>;
using GKeyFileRef = GOwned<GKeyFile, g_key_file_unref>;
using GUriRef = GOwned<GUri, g_uri_unref>;
using GVariantRef = GOwned<GVariant, g_variant_unref>;
using GDBusNodeInfoRef = GOwned<GDBusNodeInfo, g_dbus_node_info_unref>;

// A failure GLib reports through a GError** (pass out()).
using GErrorPtr = GOwned<GError, g_error_free>;
inline std::string message_of(const GErrorPtr& error) {
    return error ? error.get()->message : "unknown error";
}

// A main-loop source by id.
struct SourceTraits {
    using Handle = guint;
    static Handle null() { return 0; }
    static void release(Handle id) noexcept { g_source_remove(id); }
};
using SourceId = UniqueHandle<SourceTraits>;

// A watch on a bus name's owner (g_bus_watch_name*).
struct BusWatchTraits {
    using Handle = guint;
    static Handle null() { return 0; }
    static void release(Handle id) noexcept { g_bus_unwatch_name(id); }
};
using BusWatch = UniqueHandle<BusWatchTraits>;

// A bus name asked for (g_bus_own_name*).
struct BusNameTraits {
    using Handle = guint;
    static Handle null() { return 0; }
    static void release(Handle id) noexcept { g_bus_unown_name(id); }
};
using BusName = UniqueHandle<BusNameTraits>;

// An object exported on a bus connection; holds the connection.
struct ExportHandle {
    GDBusConnection* connection = nullptr;
    guint id = 0;
    bool operator==(const ExportHandle&) const = default;
};
struct ExportTraits {
    using Handle = ExportHandle;
    static Handle null() { return {}; }
    static void release(Handle handle) noexcept {
        g_dbus_connection_unregister_object(handle.connection, handle.id);
        g_object_unref(handle.connection);
    }
};
using Export = UniqueHandle<ExportTraits>;

// A signal connection; holds its instance so that disconnecting is always safe.
struct SignalHandle {
    GObject* instance = nullptr;
    gulong id = 0;
    bool operator==(const SignalHandle&) const = default;
};
struct SignalTraits {
    using Handle = SignalHandle;
    static Handle null() { return {}; }
    static void release(Handle handle) noexcept {
        if (g_signal_handler_is_connected(handle.instance, handle.id))
            g_signal_handler_disconnect(handle.instance, handle.id);
        g_object_unref(handle.instance);
    }
};
using Connection = UniqueHandle<SignalTraits>;

template <class Callback>
Connection connect(gpointer instance, const char* signal, Callback callback, gpointer data) {
    const gulong id = g_signal_connect(instance, signal, G_CALLBACK(callback), data);
    return Connection(SignalHandle{G_OBJECT(g_object_ref(instance)), id});
}

}  // namespace platform::linux_backend
