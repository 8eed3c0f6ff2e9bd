// The application menu as a GtkMenuBar on every window, with accelerators.

#include <cctype>

#include "linux/gtk_backend.h"

namespace platform::linux_backend {

namespace {

// "CmdOrCtrl+Shift+O", "F12", "Ctrl+Home"; nothing when it cannot be parsed.
std::optional<KeyCombination> parse_accelerator(std::string_view text) {
    if (text.empty()) return std::nullopt;
    KeyCombination accel;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        const std::string token(text.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        std::string lower;
        for (char c : token)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (plus == std::string_view::npos) {
            if (token.empty()) return std::nullopt;
            guint key = token.size() == 1 ? gdk_unicode_to_keyval(static_cast<guint32>(
                                                std::tolower(static_cast<unsigned char>(token[0]))))
                                          : gdk_keyval_from_name(token.c_str());
            if (key == GDK_KEY_VoidSymbol || key == 0) return std::nullopt;
            accel.key = key;
            return accel;
        }
        int mask = accel.modifiers;
        if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" ||
            lower == "control")
            mask |= GDK_CONTROL_MASK;
        else if (lower == "shift")
            mask |= GDK_SHIFT_MASK;
        else if (lower == "alt" || lower == "option")
            mask |= GDK_MOD1_MASK;
        else if (lower == "super" || lower == "cmd" || lower == "command" || lower == "meta")
            mask |= GDK_SUPER_MASK;
        else
            return std::nullopt;
        accel.modifiers = GdkModifierType(mask);
        start = plus + 1;
    }
}

struct ItemData {
    GtkBackend* backend;
    std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<ItemData*>(data);
    item->backend->dispatch_menu_event(item->id);
}

void destroy_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

GtkWidget* build_submenu(GtkBackend* backend, const Submenu& submenu, GtkAccelGroup* accels,
                         std::vector<KeyCombination>& page_first) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.label.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accels);
    for (const MenuEntry& entry : submenu.items) {
        GtkWidget* child = nullptr;
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            child = gtk_menu_item_new_with_label(item->label.c_str());
            gtk_widget_set_sensitive(child, item->enabled);
            if (auto accel = parse_accelerator(item->accelerator)) {
                gtk_widget_add_accelerator(child, "activate", accels, accel->key, accel->modifiers,
                                           GTK_ACCEL_VISIBLE);
                if (item->page_first_when_editing) page_first.push_back(*accel);
            }
            g_signal_connect_data(child, "activate", G_CALLBACK(on_activate),
                                  new ItemData{backend, item->id}, destroy_item_data,
                                  GConnectFlags(0));
        } else if (std::holds_alternative<Separator>(entry)) {
            child = gtk_separator_menu_item_new();
        } else {
            const auto& nested = std::get<std::shared_ptr<const Submenu>>(entry);
            if (!nested) continue;
            child = build_submenu(backend, *nested, accels, page_first);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), child);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    return top;
}

}  // namespace

void GtkBackend::install_menu_bar(NativeWindow& window, const Menu& menu) {
    GtkWindow* w = GTK_WINDOW(window.window.get());
    if (window.menu_bar) gtk_widget_destroy(window.menu_bar);
    if (window.accel_group) gtk_window_remove_accel_group(w, window.accel_group.get());
    window.accel_group.reset(gtk_accel_group_new());
    gtk_window_add_accel_group(w, window.accel_group.get());
    window.menu_bar = gtk_menu_bar_new();
    window.page_first_keys.clear();
    for (const Submenu& submenu : menu.submenus) {
        gtk_menu_shell_append(
            GTK_MENU_SHELL(window.menu_bar),
            build_submenu(this, submenu, window.accel_group.get(), window.page_first_keys));
    }
    gtk_box_pack_start(GTK_BOX(window.box), window.menu_bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(window.box), window.menu_bar, 0);
    gtk_widget_show_all(window.menu_bar);
}

Result<> GtkBackend::show_app_menu(const Menu& menu) {
    expect_ui_thread("show_app_menu");
    for (auto& [label, window] : windows_) install_menu_bar(*window, menu);
    return {};
}

}  // namespace platform::linux_backend
