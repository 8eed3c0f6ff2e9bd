// Status-notifier item: the icon's properties are served on the session bus and the panel
// (through the watcher) draws them; the menu is exported with libdbusmenu-glib.

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "linux/glib_handles.h"
#include "linux/tray_backends.h"

namespace platform::linux_backend {
namespace {

// The watcher is told only the bus name, so hosts look for the item at this fixed path; exporting
// it anywhere else would leave them with nothing to read.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used twice, for the menu server and for the "Menu" property; the two must agree or a host asks
// for the menu where none is served.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Key under which build() stores an entry's id on its menu item and on_item_activated() reads it
// back.
constexpr const char* kIdKey = "kestrova-tray-id";
// Used when no display is open to ask GTK; GTK's own default.
constexpr int kFallbackDoubleClickMs = 400;

// GDBus checks incoming calls against this text before a handler runs. A new property needs a
// branch in on_get_property() that returns exactly the type declared here, and on_method() unpacks
// arguments by the signatures given here.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// dbusmenu labels mark an access key with '_', as GTK does; ours are shown as written.
std::string literal_label(const std::string& label) {
    // Doubling each underscore makes the host draw one: "save_all" goes out as "save__all" and is
    // shown as "save_all".
    std::string out;
    for (const char c : label) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

// Asked anew on each click, so a changed desktop setting takes effect without recreating the tray.
int double_click_ms() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return kFallbackDoubleClickMs;
    int ms = kFallbackDoubleClickMs;
    g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
    return ms;
}

// Construction only prepares data; start() exports the item and its menu, then asks for a bus name
// and watches for the watcher. From there the main loop drives everything: name and watcher
// callbacks lead to register_with_watcher(), hosts read properties and call Activate, and menu
// picks arrive as signals on the items. The callbacks hold a raw `this`, so the object must stay
// at one address and undo its registrations before it dies.
class StatusNotifierTray final : public Tray {
public:
    StatusNotifierTray(TrayOptions options, GRef<GDBusConnection> bus)
        : options_(std::move(options)), bus_(std::move(bus)), cancellable_(g_cancellable_new()) {
        // ARGB32 in network byte order: A, R, G, B for every pixel.
        const auto& rgba = options_.image.rgba;
        // Same length as the source. If the length is not a multiple of four, the loop skips the
        // incomplete last pixel and its bytes stay zero: with 10 bytes it converts offsets 0 and
        // 4, then stops because 8 + 3 is not below 10.
        argb_.resize(rgba.size());
        for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
            // Alpha moves from last to first: R, G, B, A of 10, 20, 30, 255 becomes 255, 10, 20,
            // 30.
            argb_[i] = rgba[i + 3];
            argb_[i + 1] = rgba[i];
            argb_[i + 2] = rgba[i + 1];
            argb_[i + 3] = rgba[i + 2];
        }
        // Shared by the whole process, so several icons get different names: in process 4242 the
        // first is "org.kde.StatusNotifierItem-4242-1" and the second ends in "-2".
        static std::atomic<int> instances{0};
        bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                    std::to_string(++instances);
    }

    // A registration call still under way finishes after this destructor has run. Cancelling it
    // makes on_registered() see a cancelled error, the one case in which it must not touch the
    // tray.
    ~StatusNotifierTray() override {
        // Nothing calls back into a tray half gone: the bus first, then the menu.
        g_cancellable_cancel(cancellable_.get());
        watch_.reset();
        name_.reset();
        export_.reset();
        // These handlers were connected with `this` as their data, so they go before the server
        // that delivers picks and before the items themselves.
        activations_.clear();
        server_.reset();
        root_.reset();
    }

    // Call once, after construction. The item and the menu are exported before the name is
    // requested, so a host that reacts to the registration finds both in place. If a step fails,
    // the caller drops the tray and the destructor releases what was already set up.
    Result<> start() {
        GErrorPtr error;
        // The parsed node is needed only during this call: registering the object takes a
        // reference of its own on the interface description.
        const GDBusNodeInfoRef node(g_dbus_node_info_new_for_xml(kIntrospection, error.out()));
        if (!node) return fail("cannot read the item interface", error);
        // The setter is null because each property in the XML is read-only.
        static const GDBusInterfaceVTable vtable = {
            &StatusNotifierTray::on_method, &StatusNotifierTray::on_get_property, nullptr, {}};
        // An id of 0 means failure; real registration ids are never 0.
        const guint exported = g_dbus_connection_register_object(
            bus_.get(), kItemPath, node.get()->interfaces[0], &vtable, this, nullptr, error.out());
        if (exported == 0) return fail("cannot export the item", error);
        // The handle gets its own connection reference, since an export can be withdrawn only
        // through the connection it was made on.
        export_.reset(ExportHandle{G_DBUS_CONNECTION(g_object_ref(bus_.get())), exported});

        // The root is never drawn itself; its children are the top level of the menu.
        root_.reset(dbusmenu_menuitem_new());
        for (const auto& entry : options_.menu) append(root_.get(), entry);
        server_.reset(dbusmenu_server_new(kMenuPath));
        dbusmenu_server_set_root(server_.get(), root_.get());

        // Registration waits for both our name and a watcher; each watcher owner that
        // appears (a panel restart) gets the item registered again.
        name_.reset(g_bus_own_name_on_connection(bus_.get(), bus_name_.c_str(),
                                                 G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                 &StatusNotifierTray::on_name_acquired,
                                                 &StatusNotifierTray::on_name_lost, this, nullptr));
        // This also covers a watcher that is already running: on_watcher_appeared() is then called
        // for the current owner once the main loop runs. Without flags, watching does not start a
        // watcher that is absent.
        watch_.reset(g_bus_watch_name_on_connection(
            bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            &StatusNotifierTray::on_watcher_appeared, &StatusNotifierTray::on_watcher_vanished,
            this, nullptr));
        return {};
    }

    // Only changes the mark: setting the property does not raise the activation signal, so
    // on_select is not called. Ids of plain items and submenus are not in checks_ and give
    // NotFound.
    Result<> set_checked(const std::string& id, bool checked) override {
        const auto it = checks_.find(id);
        if (it == checks_.end()) {
            return make_error(ErrorCode::NotFound,
                              "tray icon \"" + options_.id + "\" has no check item \"" + id + "\"");
        }
        // The server sends ItemsPropertiesUpdated for a changed value once the loop is idle,
        // with the last value set: a flip and its correction in one pick reach hosts as one.
        set_toggle_state(it->second, checked);
        return {};
    }

private:
    // Joins icon, step and cause into one message, such as: tray icon "main": cannot export the
    // item: followed by GLib's text.
    Result<> fail(const std::string& what, const GErrorPtr& error) {
        return make_error(ErrorCode::Unavailable,
                          "tray icon \"" + options_.id + "\": " + what + ": " + message_of(error));
    }

    static void set_toggle_state(DbusmenuMenuitem* item, bool checked) {
        dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                   : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }

    // The parent keeps each item (and a pickable item's connection a reference of its own).
    void append(DbusmenuMenuitem* parent, const TrayMenuEntry& entry) {
        // build() returns a reference that the caller owns; this handle releases it once the
        // parent has taken its own.
        const GRef<DbusmenuMenuitem> item(build(entry));
        dbusmenu_menuitem_child_append(parent, item.get());
    }

    // Works together with append() to walk nested entries depth first. Separators return before a
    // label is set, and submenus before an id and a handler are attached, so neither can ever
    // reach on_select.
    DbusmenuMenuitem* build(const TrayMenuEntry& entry) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        using Kind = TrayMenuEntry::Kind;
        if (entry.kind == Kind::separator) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                           DBUSMENU_CLIENT_TYPES_SEPARATOR);
            return item;
        }
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                       literal_label(entry.label).c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
        if (entry.kind == Kind::submenu) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                           DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
            for (const auto& child : entry.children) append(item, child);
            return item;
        }
        if (entry.kind == Kind::check) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                           DBUSMENU_MENUITEM_TOGGLE_CHECK);
            // Always sent: a check item without a state shows as indeterminate.
            set_toggle_state(item, entry.checked);
            // A plain pointer, valid as long as the tree under root_ holds the item. If two check
            // entries share an id, the later one replaces the earlier here and set_checked()
            // reaches only that one.
            checks_[entry.id] = item;
        }
        // The item owns this copy of the id and frees it when it is destroyed.
        g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
        activations_.push_back(connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                       &StatusNotifierTray::on_item_activated, this));
        return item;
    }

    static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        const char* toggle =
            dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE);
        // The library reports the pick but leaves the mark alone, so it is flipped here, before
        // on_select runs; a callback that refuses the change can then put it back with
        // set_checked(). Any state other than checked becomes checked.
        if (toggle != nullptr && g_str_equal(toggle, DBUSMENU_MENUITEM_TOGGLE_CHECK)) {
            // The server sends ItemsPropertiesUpdated for this change, so hosts that cache the
            // menu show the new mark next time.
            set_toggle_state(item, dbusmenu_menuitem_property_get_int(
                                       item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE) !=
                                       DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED);
        }
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
        if (self->options_.on_select && id != nullptr) self->options_.on_select(id);
    }

    // Hosts never report a double click: they call Activate for every primary click.
    void activated(int x, int y) {
        // Monotonic time in microseconds, so a change to the system clock cannot create or hide a
        // double click.
        const gint64 now = g_get_monotonic_time();
        // The setting is in milliseconds, hence the factor: 400 ms is 400000. Activations at
        // 1000000 and 1300000 are 300000 apart and count as a double click; a second one at
        // 1500000 would not.
        if (last_activation_ != 0 && now - last_activation_ <= gint64{double_click_ms()} * 1000) {
            // Forgetting the pair makes a third quick click the start of a new one instead of a
            // second double click.
            last_activation_ = 0;
            if (options_.on_icon_event) {
                TrayIconEvent event;
                event.kind = TrayIconEvent::Kind::DoubleClick;
                event.button = MouseButton::Left;
                event.x = x;
                event.y = y;
                options_.on_icon_event(event);
            }
            return;
        }
        // A lone or late click reports no event; it only becomes the possible first half of the
        // next pair.
        last_activation_ = now;
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        // The arguments already match the declared "(ii)" signature when this runs, so they can be
        // unpacked without a check. The reply below is sent whatever the method, since a caller
        // left without one would wait until its timeout.
        if (g_str_equal(method, "Activate")) {
            gint32 x = 0;
            gint32 y = 0;
            g_variant_get(parameters, "(ii)", &x, &y);
            self->activated(x, y);
        }
        // ContextMenu, SecondaryActivate and Scroll have no action: the menu is served over
        // dbusmenu and middle clicks and the wheel mean nothing here.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Builds an array holding a single picture. The bytes are copied into the variant, so it does
    // not depend on argb_ afterwards; a 16 by 16 icon carries 16 * 16 * 4 = 1024 of them.
    GVariant* pixmaps() const {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
        g_variant_builder_add_value(
            &builder, g_variant_new("(ii@ay)", options_.image.width, options_.image.height,
                                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(),
                                                              argb_.size(), 1)));
        return g_variant_builder_end(&builder);
    }

    static GVariant* no_pixmaps() {
        // An empty array has no element to take its type from, so the type has to be named.
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }

    // The values come back as floating variants that GDBus takes over. A null result must come
    // with `error` set, which the last lines do.
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* name, GError** error, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        const std::string_view p = name;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(self->options_.id.c_str());
        if (p == "Title") return g_variant_new_string(self->options_.title.c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconPixmap") return self->pixmaps();
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
        if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" ||
            p == "AttentionIconName" || p == "AttentionMovieName") {
            return g_variant_new_string("");
        }
        if (p == "ToolTip") {
            // The fields are icon name, pictures, title and text; the tooltip goes in as the
            // title. The "@" inserts a finished variant instead of building one from further
            // arguments.
            return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), self->options_.tooltip.c_str(),
                                 "");
        }
        // Tells hosts that a primary click should call Activate, which activated() depends on, and
        // not just open the menu.
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    void register_with_watcher() {
        // Name and watcher can arrive in either order, and both callbacks come here; whichever is
        // second gets past this test. After a panel restart the name is still owned, so the
        // watcher's return alone is enough to register again.
        if (!name_owned_ || !watcher_present_) return;
        // Does not wait for the answer. The raw `this` is acceptable because the destructor
        // cancels the call through cancellable_.
        g_dbus_connection_call(bus_.get(), kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                               "RegisterStatusNotifierItem",
                               g_variant_new("(s)", bus_name_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(),
                               &StatusNotifierTray::on_registered, this);
    }

    static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
        GErrorPtr error;
        const GVariantRef reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        if (reply) return;
        // After a cancellation `data` may point to a destroyed tray, so the error is examined
        // before the pointer is used. Other errors are only logged: the tray stays and can
        // register with the next watcher.
        if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            auto* self = static_cast<StatusNotifierTray*>(data);
            g_warning("tray icon \"%s\": the status-notifier watcher refused the item: %s",
                      self->options_.id.c_str(), message_of(error).c_str());
        }
    }

    static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        self->name_owned_ = true;
        self->register_with_watcher();
    }

    // Also called when the name could not be obtained in the first place, because the request does
    // not queue behind another owner. No registration is sent until the name is acquired.
    static void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        self->name_owned_ = false;
        g_warning("tray icon \"%s\": lost the bus name %s", self->options_.id.c_str(), name);
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        self->watcher_present_ = true;
        self->register_with_watcher();
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        // Nothing to withdraw: the watcher that knew the item is gone, and clearing the flag holds
        // back calls until another appears.
        static_cast<StatusNotifierTray*>(data)->watcher_present_ = false;
    }

    TrayOptions options_;
    GRef<GDBusConnection> bus_;
    GRef<GCancellable> cancellable_;
    // The icon converted once by the constructor and reused for each IconPixmap read.
    std::vector<std::uint8_t> argb_;
    std::string bus_name_;
    Export export_;
    BusName name_;
    BusWatch watch_;
    // Both flags must be true before the item is registered; the four bus callbacks keep them
    // current.
    bool name_owned_ = false;
    bool watcher_present_ = false;
    // Microseconds of the click that may begin a double click; 0 means none is waiting.
    gint64 last_activation_ = 0;
    GRef<DbusmenuServer> server_;
    GRef<DbusmenuMenuitem> root_;
    std::vector<Connection> activations_;                        // one per item that can be picked
    std::unordered_map<std::string, DbusmenuMenuitem*> checks_;  // held by root_
};

}  // namespace

Result<std::unique_ptr<Tray>> create_status_notifier_tray(TrayOptions options,
                                                          GDBusConnection* bus) {
    // The tray is on the heap before start() hands its address to callbacks, and later moves of
    // the unique_ptr do not change that address.
    auto tray = std::make_unique<StatusNotifierTray>(std::move(options), add_ref(bus));
    // Returning here destroys the half-started tray, which withdraws whatever start() had already
    // exported.
    if (auto started = tray->start(); !started) return started.error();
    return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace platform::linux_backend
