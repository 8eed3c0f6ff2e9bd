#include "tray.h"

#include <gio/gio.h>

#include <utility>

#include "tray_backends.h"

namespace platform::linux_impl {

TrayMenuEntry TrayMenuEntry::item(std::string id, std::string label, bool enabled) {
    TrayMenuEntry e;
    e.kind = Kind::item;
    e.id = std::move(id);
    e.label = std::move(label);
    e.enabled = enabled;
    return e;
}

TrayMenuEntry TrayMenuEntry::check(std::string id, std::string label, bool checked, bool enabled) {
    TrayMenuEntry e = item(std::move(id), std::move(label), enabled);
    e.kind = Kind::check;
    e.checked = checked;
    return e;
}

TrayMenuEntry TrayMenuEntry::separator() {
    TrayMenuEntry e;
    e.kind = Kind::separator;
    return e;
}

TrayMenuEntry TrayMenuEntry::submenu(std::string label, std::vector<TrayMenuEntry> children) {
    TrayMenuEntry e;
    e.kind = Kind::submenu;
    e.label = std::move(label);
    e.children = std::move(children);
    return e;
}

bool status_notifier_watcher_present() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    gboolean present = FALSE;
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
    return present;
}

Result<std::unique_ptr<Tray>> create_tray(TrayOptions options, TrayBackend backend) {
    const auto& image = options.image;
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
        return make_error(ErrorCode::InvalidArguments,
                          "tray icon \"" + options.id + "\": the image is not " +
                              std::to_string(image.width) + "x" + std::to_string(image.height) +
                              " RGBA pixels");
    }
    if (backend == TrayBackend::automatic) {
        backend =
            status_notifier_watcher_present() ? TrayBackend::status_notifier : TrayBackend::xembed;
    }
    if (backend == TrayBackend::status_notifier) {
        return create_status_notifier_tray(std::move(options));
    }
    return create_xembed_tray(std::move(options));
}

}  // namespace platform::linux_impl
