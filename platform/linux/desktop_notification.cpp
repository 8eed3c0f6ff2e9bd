// Desktop notifications through the freedesktop notification service.
//
// Both steps (getting the session bus, then Notify) are asynchronous. Their answers are
// dispatched in the main context that was the thread's default when they were asked for; a
// thread without one of its own (the watch threads) gets the global default, which the UI
// thread's loop runs. So the asking thread never waits, and neither does the UI thread.

#include "platform/desktop_notification.h"

#include <memory>
#include <utility>

#include "linux/glib_handles.h"
#include "linux/session_bus.h"

namespace platform {
namespace {

using linux_backend::GErrorPtr;
using linux_backend::GRef;
using linux_backend::message_of;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kReplyTimeoutMs = 10'000;

struct Request {
    DesktopNotification notification;
    std::function<void(Error)> failed;

    void fail(std::string why) {
        if (failed) failed(make_error(ErrorCode::Unavailable, std::move(why)));
    }
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    GErrorPtr error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    if (reply != nullptr) {
        g_variant_unref(reply);
        return;
    }
    request->fail("no desktop notification service answered: " + message_of(error));
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    GErrorPtr error;
    GRef<GDBusConnection> bus(g_bus_get_finish(result, error.out()));
    if (!bus) {
        request->fail("no session bus: " + message_of(error));
        return;
    }
    linux_backend::survive_bus_close(bus.get());
    const DesktopNotification& notification = request->notification;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Not to be lost in a moment: it says that changes go unreported.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    GVariant* args =
        g_variant_new("(susssasa{sv}i)", notification.app_name.c_str(), 0u, "dialog-warning",
                      notification.title.c_str(), notification.body.c_str(), &actions, &hints, -1);
    // No auto-start of a service that is not running: that is "no service here".
    g_dbus_connection_call(bus.get(), kService, kPath, kService, "Notify", args,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kReplyTimeoutMs,
                           nullptr, &on_reply, request.release());
}

}  // namespace

void show_desktop_notification(DesktopNotification notification,
                               std::function<void(Error)> failed) {
    auto* request = new Request{std::move(notification), std::move(failed)};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_bus, request);
}

}  // namespace platform
