// XEmbed icon for tray hosts that only embed X11 windows. GtkStatusIcon is deprecated but is
// still the toolkit's one implementation of the XEmbed tray protocol, and it reports real
// button events, double presses included.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "linux/glib_handles.h"
#include "linux/tray_backends.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace platform::linux_backend {
namespace {

constexpr const char* kIdKey = "kestrova-tray-id";

MouseButton button_of(guint button) {
    switch (button) {
        case 1: return MouseButton::Left;
        case 2: return MouseButton::Middle;
        case 3: return MouseButton::Right;
        default: return MouseButton::Other;
    }
}

class XEmbedTray final : public Tray {
public:
    explicit XEmbedTray(TrayOptions options) : options_(std::move(options)) {}

    ~XEmbedTray() override {
        icon_signals_.clear();
        icon_.reset();
        // A menu sits in a popup window that GTK keeps: destroying it is what lets it go.
        if (menu_) gtk_widget_destroy(menu_.get());
        menu_.reset();
    }

    Result<> start() {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
            return make_error(
                ErrorCode::Unavailable,
                "tray icon \"" + options_.id + "\": an XEmbed tray icon needs an X11 display");
        }
        const auto& image = options_.image;
        const GBytesRef bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
        const GRef<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
            bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4));

        menu_.reset(GTK_WIDGET(g_object_ref_sink(build_menu(options_.menu))));

        icon_.reset(gtk_status_icon_new_from_pixbuf(pixbuf.get()));
        GtkStatusIcon* icon = icon_.get();
        gtk_status_icon_set_name(icon, options_.id.c_str());
        gtk_status_icon_set_tooltip_text(icon, options_.tooltip.c_str());
        // "activate" fires on every left press, so it says nothing about double clicks: the
        // press events carry GDK_2BUTTON_PRESS for those.
        icon_signals_.push_back(connect(icon, "button-press-event", &XEmbedTray::on_button, this));
        icon_signals_.push_back(
            connect(icon, "button-release-event", &XEmbedTray::on_button, this));
        icon_signals_.push_back(connect(icon, "popup-menu", &XEmbedTray::on_popup_menu, this));
        gtk_status_icon_set_visible(icon, TRUE);
        return {};
    }

    Result<> set_checked(const std::string& id, bool checked) override {
        const auto it = checks_.find(id);
        if (it == checks_.end()) {
            return make_error(ErrorCode::NotFound,
                              "tray icon \"" + options_.id + "\" has no check item \"" + id + "\"");
        }
        // A changed mark makes GtkCheckMenuItem activate itself, which is how a pick arrives
        // here too: without the block, setting the mark would report a selection.
        g_signal_handlers_block_by_func(it->second, reinterpret_cast<gpointer>(&on_item_activate),
                                        this);
        gtk_check_menu_item_set_active(it->second, checked);
        g_signal_handlers_unblock_by_func(it->second, reinterpret_cast<gpointer>(&on_item_activate),
                                          this);
        return {};
    }

private:
    GtkWidget* build_menu(const std::vector<TrayMenuEntry>& entries) {
        GtkWidget* menu = gtk_menu_new();
        for (const auto& entry : entries) {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(entry));
        }
        gtk_widget_show_all(menu);
        return menu;
    }

    GtkWidget* build_item(const TrayMenuEntry& entry) {
        using Kind = TrayMenuEntry::Kind;
        if (entry.kind == Kind::separator) return gtk_separator_menu_item_new();
        // The *_with_label constructors take the text as is; no mnemonic parsing.
        GtkWidget* item = nullptr;
        if (entry.kind == Kind::check) {
            item = gtk_check_menu_item_new_with_label(entry.label.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
            checks_[entry.id] = GTK_CHECK_MENU_ITEM(item);
        } else {
            item = gtk_menu_item_new_with_label(entry.label.c_str());
        }
        gtk_widget_set_sensitive(item, entry.enabled);
        if (entry.kind == Kind::submenu) {
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(entry.children));
            return item;
        }
        g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
        // GtkCheckMenuItem flips its mark in its own "activate" handler, which runs before
        // this one (the signal is run-first), so the selection sees the new mark.
        g_signal_connect(item, "activate", G_CALLBACK(&XEmbedTray::on_item_activate), this);
        return item;
    }

    static void on_item_activate(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<XEmbedTray*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
        if (self->options_.on_select && id != nullptr) self->options_.on_select(id);
    }

    static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<XEmbedTray*>(data);
        if (!self->options_.on_icon_event) return FALSE;
        TrayIconEvent out;
        out.button = button_of(event->button);
        out.x = static_cast<int>(event->x_root);
        out.y = static_cast<int>(event->y_root);
        switch (event->type) {
            case GDK_BUTTON_PRESS: out.kind = TrayIconEvent::Kind::Click; break;
            case GDK_BUTTON_RELEASE:
                out.kind = TrayIconEvent::Kind::Click;
                out.down = false;
                break;
            case GDK_2BUTTON_PRESS: out.kind = TrayIconEvent::Kind::DoubleClick; break;
            default: return FALSE;  // triple presses mean nothing here
        }
        self->options_.on_icon_event(out);
        // Not handled: the icon's own handler still raises "popup-menu" for the right button.
        return FALSE;
    }

    static void on_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
        auto* self = static_cast<XEmbedTray*>(data);
        gtk_menu_popup(GTK_MENU(self->menu_.get()), nullptr, nullptr, gtk_status_icon_position_menu,
                       icon, button, time);
    }

    TrayOptions options_;
    GRef<GtkStatusIcon> icon_;
    std::vector<Connection> icon_signals_;
    GRef<GtkWidget> menu_;
    std::unordered_map<std::string, GtkCheckMenuItem*> checks_;
};

}  // namespace

Result<std::unique_ptr<Tray>> create_xembed_tray(TrayOptions options) {
    auto tray = std::make_unique<XEmbedTray>(std::move(options));
    if (auto started = tray->start(); !started) return started.error();
    return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace platform::linux_backend

G_GNUC_END_IGNORE_DEPRECATIONS
