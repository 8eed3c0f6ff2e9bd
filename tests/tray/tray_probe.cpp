// Shows a tray icon with the facility under test and prints, one JSON object a line on standard
// output, what the facility reports: {"event":"loop"} from the main loop's first turn,
// {"event":"ready",...} once the icon is up, then every menu selection and icon event. Which
// backend came up the tests see from outside (the bus, the tray host). A selection carries the
// mark of the item picked as the menu objects that hosts see hold it. Ends cleanly on SIGTERM or
// SIGINT.
//
// Usage: tray_probe [auto|status-notifier|xembed] [checked] [set-off]
//   checked  the check item starts with its mark on
//   set-off  every selection of the check item sets its mark off again, as a program does
//            whose change failed

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "linux/tray.h"

namespace {

using platform::MouseButton;
using platform::TrayIconEvent;
using platform::linux_backend::Tray;
using platform::linux_backend::TrayBackend;
using platform::linux_backend::TrayImage;
using platform::linux_backend::TrayMenuEntry;
using platform::linux_backend::TrayOptions;

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void emit(const std::string& json) {
    std::fputs((json + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Every pixel different and every channel different within a pixel, so a swapped byte order
// shows in the test's comparison.
TrayImage probe_image() {
    TrayImage image;
    image.width = 32;
    image.height = 32;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            image.rgba.push_back(static_cast<std::uint8_t>(x * 8));        // R
            image.rgba.push_back(static_cast<std::uint8_t>(y * 8));        // G
            image.rgba.push_back(static_cast<std::uint8_t>(200));          // B
            image.rgba.push_back(static_cast<std::uint8_t>(255 - y * 2));  // A
        }
    }
    return image;
}

// The menu item picked last: a GtkMenuItem of the XEmbed icon's menu or a dbusmenu item of the
// status-notifier item's. Emission hooks run before the handlers connected to a signal, so it is
// set before the facility reports the selection; items live as long as the icon.
GObject* picked = nullptr;

gboolean remember_pick(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    if (count > 0) picked = G_OBJECT(g_value_get_object(&values[0]));
    return TRUE;
}

void watch_picks() {
    const std::pair<GType, const char*> picks[] = {
        {GTK_TYPE_MENU_ITEM, "activate"},
        {DBUSMENU_TYPE_MENUITEM, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED},
    };
    for (const auto& [type, signal] : picks) {
        g_type_class_ref(type);  // signals exist once their class does
        g_signal_add_emission_hook(g_signal_lookup(signal, type), 0, &remember_pick, nullptr,
                                   nullptr);
    }
}

// The mark `item` shows: a GTK check item's state, or the toggle state a dbusmenu item exports.
// False for items that are not check items.
bool mark_of(GObject* item) {
    if (GTK_IS_CHECK_MENU_ITEM(item))
        return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    if (DBUSMENU_IS_MENUITEM(item))
        return dbusmenu_menuitem_property_get_int(DBUSMENU_MENUITEM(item),
                                                  DBUSMENU_MENUITEM_PROP_TOGGLE_STATE) ==
               DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED;
    return false;
}

const char* kind_name(TrayIconEvent::Kind kind) {
    switch (kind) {
        case TrayIconEvent::Kind::Click: return "click";
        case TrayIconEvent::Kind::DoubleClick: return "double_click";
        case TrayIconEvent::Kind::Enter: return "enter";
        case TrayIconEvent::Kind::Move: return "move";
        case TrayIconEvent::Kind::Leave: return "leave";
    }
    return "?";
}

const char* button_name(MouseButton button) {
    switch (button) {
        case MouseButton::Left: return "left";
        case MouseButton::Middle: return "middle";
        case MouseButton::Right: return "right";
        case MouseButton::Other: return "other";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    watch_picks();
    const std::string which = argc > 1 ? argv[1] : "auto";
    bool initially_checked = false;
    bool set_off = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "checked") == 0) initially_checked = true;
        if (std::strcmp(argv[i], "set-off") == 0) set_off = true;
    }
    TrayBackend backend = TrayBackend::automatic;
    if (which == "status-notifier") backend = TrayBackend::status_notifier;
    if (which == "xembed") backend = TrayBackend::xembed;

    std::unique_ptr<Tray> tray;
    TrayOptions options;
    options.id = "kestrova-tray";
    options.title = "Kestrova";
    options.tooltip = "Kestrova";
    options.image = probe_image();
    options.menu = {
        TrayMenuEntry::item("tray_show", "Show Kestrova"),
        TrayMenuEntry::item("tray_new_task", "New Task"),
        TrayMenuEntry::separator(),
        TrayMenuEntry::submenu(
            "Settings",
            {TrayMenuEntry::check("tray_autostart", "Auto-start on login", initially_checked),
             TrayMenuEntry::separator(),
             TrayMenuEntry::item("tray_open_settings", "Open Localhost:47513 settings"),
             TrayMenuEntry::item("probe_disabled", "Not_available", false)}),
        TrayMenuEntry::separator(),
        TrayMenuEntry::item("tray_quit", "Quit"),
    };
    options.on_select = [&tray, set_off](const std::string& id) {
        // Read inside the callback: the mark must already be flipped here.
        GObject* item = std::exchange(picked, nullptr);
        const bool flipped = item != nullptr && mark_of(item);
        std::string set;
        if (set_off && id == "tray_autostart") {
            auto result = tray->set_checked(id, false);
            set = std::string(R"(,"set":)") + (result ? "true" : "false") + R"(,"after":)" +
                  (item != nullptr && mark_of(item) ? "true" : "false");
        }
        emit(R"({"event":"select","id":)" + json_string(id) + R"(,"checked":)" +
             (flipped ? "true" : "false") + set + "}");
    };
    options.on_icon_event = [](const TrayIconEvent& e) {
        emit(std::string(R"({"event":"icon","kind":")") + kind_name(e.kind) + R"(","button":")" +
             button_name(e.button) + R"(","down":)" + (e.down ? "true" : "false") + R"(,"x":)" +
             std::to_string(e.x) + R"(,"y":)" + std::to_string(e.y) + "}");
    };

    options.on_started = [](platform::Result<> started) {
        if (!started) {
            emit(R"({"event":"error","message":)" + json_string(started.error().message) + "}");
            return;
        }
        int double_click_ms = 0;
        g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &double_click_ms,
                     nullptr);
        emit(R"({"event":"ready","double_click_ms":)" + std::to_string(double_click_ms) + "}");
    };

    auto created = platform::linux_backend::create_tray(std::move(options), backend);
    if (!created) {
        emit(R"({"event":"error","message":)" + json_string(created.error().message) + "}");
        return 1;
    }
    tray = std::move(created).value();
    // Ahead of any timer the facility set: whether the loop got a turn before the icon was up
    // says whether creating it held the loop up.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer) -> gboolean {
            emit(R"({"event":"loop"})");
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);

    auto quit = [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, nullptr);
    g_unix_signal_add(SIGINT, quit, nullptr);
    gtk_main();
    tray.reset();
    emit(R"({"event":"exit"})");
    return 0;
}
