#pragma once

// Release-on-destroy owners for the GLib handles the backend holds.

#include <glib-object.h>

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

// A string allocated by GLib.
struct GCharTraits {
    using Handle = char*;
    static Handle null() { return nullptr; }
    static void release(Handle text) noexcept { g_free(text); }
};
using GText = UniqueHandle<GCharTraits>;

// A main-loop source by id.
struct SourceTraits {
    using Handle = guint;
    static Handle null() { return 0; }
    static void release(Handle id) noexcept { g_source_remove(id); }
};
using SourceId = UniqueHandle<SourceTraits>;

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
