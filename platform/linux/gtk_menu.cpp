// The application menu as a GtkMenuBar on every window, with accelerators.

#include "core/accelerator.h"
#include "linux/gtk_backend.h"

namespace platform::linux_backend {

namespace {

// The shared parser's result as GTK names the key; nothing when it cannot be
// parsed or GDK has no key value for it.
std::optional<KeyCombination> parse_accelerator(std::string_view text) {
    const auto accel = platform::parse_accelerator(text);
    if (!accel) return std::nullopt;
    // Collected in an int because C++ has no |= for a plain C enum such as GdkModifierType;
    // Ctrl+Shift becomes GDK_CONTROL_MASK | GDK_SHIFT_MASK.
    int mask = 0;
    if (accel->modifiers & kModCtrl) mask |= GDK_CONTROL_MASK;
    if (accel->modifiers & kModShift) mask |= GDK_SHIFT_MASK;
    if (accel->modifiers & kModAlt) mask |= GDK_MOD1_MASK;
    if (accel->modifiers & kModSuper) mask |= GDK_SUPER_MASK;
    static constexpr std::pair<NamedKey, guint> kKeys[] = {
        {NamedKey::Home, GDK_KEY_Home},           {NamedKey::End, GDK_KEY_End},
        {NamedKey::PageUp, GDK_KEY_Page_Up},      {NamedKey::PageDown, GDK_KEY_Page_Down},
        {NamedKey::Insert, GDK_KEY_Insert},       {NamedKey::Delete, GDK_KEY_Delete},
        {NamedKey::Backspace, GDK_KEY_BackSpace}, {NamedKey::Tab, GDK_KEY_Tab},
        {NamedKey::Enter, GDK_KEY_Return},        {NamedKey::Escape, GDK_KEY_Escape},
        {NamedKey::Space, GDK_KEY_space},         {NamedKey::Up, GDK_KEY_Up},
        {NamedKey::Down, GDK_KEY_Down},           {NamedKey::Left, GDK_KEY_Left},
        {NamedKey::Right, GDK_KEY_Right},
    };
    guint key = 0;
    // Relies on NamedKey listing its function keys in a row, as GDK does: F5 gives f = 4 and so
    // GDK_KEY_F1 + 4, which is GDK_KEY_F5. Named keys outside 0 to 23 are left to the table.
    const int f = static_cast<int>(accel->named) - static_cast<int>(NamedKey::F1);
    if (accel->named == NamedKey::None)
        key = gdk_unicode_to_keyval(accel->character);
    else if (f >= 0 && f < 24)
        key = GDK_KEY_F1 + static_cast<guint>(f);
    for (const auto& [named, value] : kKeys)
        if (named == accel->named) key = value;
    // The key is still 0 when a named key is neither in the function-key range nor in the table.
    if (key == 0 || key == GDK_KEY_VoidSymbol) return std::nullopt;
    // page_first() in gtk_editing.cpp compares this key with the lower-cased key of a press, and
    // these modifiers with the full set held down, so Ctrl+Shift+V does not match an entry for
    // Ctrl+V.
    return KeyCombination{key, GdkModifierType(mask)};
}

// One per menu item, owned by its signal connection. The id is a copy, so the item does not depend
// on the Menu it was built from; the backend pointer is borrowed and must stay valid while the
// item exists.
struct ItemData {
    GtkBackend* backend;
    std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<ItemData*>(data);
    item->backend->dispatch_menu_event(item->id);
}

// GLib calls this when the connection goes away, which includes the destruction of the menu item.
void destroy_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

// Builds one menu and, by calling itself, those nested in it. Shortcuts from every depth land in
// the same accelerator group and the same page_first list. The returned item has a floating
// reference, which the shell it is appended to takes over.
GtkWidget* build_submenu(GtkBackend* backend, const Submenu& submenu, GtkAccelGroup* accels,
                         std::vector<KeyCombination>& page_first) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.label.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accels);
    for (const MenuEntry& entry : submenu.items) {
        GtkWidget* child = nullptr;
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            child = gtk_menu_item_new_with_label(item->label.c_str());
            // Only the sensitivity depends on enabled: a disabled item still registers its
            // shortcut and its page-first entry below.
            gtk_widget_set_sensitive(child, item->enabled);
            // Without a usable accelerator the item is still built and can be clicked; it just has
            // no shortcut.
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
            // A null submenu is skipped before the append, so child is never null there.
            if (!nested) continue;
            child = build_submenu(backend, *nested, accels, page_first);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), child);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    return top;
}

}  // namespace

// Can be called again for the same window: the old bar, shortcuts and page-first keys are all
// replaced together, so that none of them outlives the menu it came from.
void GtkBackend::install_menu_bar(NativeWindow& window, const Menu& menu) {
    GtkWindow* w = GTK_WINDOW(window.window.get());
    // Destroying the bar also takes it out of the box and frees its items' data.
    if (window.menu_bar) gtk_widget_destroy(window.menu_bar);
    // Has to come before the reset below, which drops the reference to the old group; left on the
    // window, that group would stay attached beside the new one.
    if (window.accel_group) gtk_window_remove_accel_group(w, window.accel_group.get());
    window.accel_group.reset(gtk_accel_group_new());
    gtk_window_add_accel_group(w, window.accel_group.get());
    window.menu_bar = gtk_menu_bar_new();
    // build_submenu only appends, so without this the previous menu's keys would still go to the
    // page first.
    window.page_first_keys.clear();
    for (const Submenu& submenu : menu.submenus) {
        gtk_menu_shell_append(
            GTK_MENU_SHELL(window.menu_bar),
            build_submenu(this, submenu, window.accel_group.get(), window.page_first_keys));
    }
    gtk_box_pack_start(GTK_BOX(window.box), window.menu_bar, FALSE, FALSE, 0);
    // pack_start places the bar after the children already in the box; position 0 moves it above
    // them.
    gtk_box_reorder_child(GTK_BOX(window.box), window.menu_bar, 0);
    // GTK 3 widgets start hidden; this also reaches the items inside the submenus.
    gtk_widget_show_all(window.menu_bar);
}

Result<> GtkBackend::show_app_menu(const Menu& menu) {
    expect_ui_thread("show_app_menu");
    // A GTK widget has a single parent, so each window gets a bar and an accelerator group of its
    // own. With no windows open this does nothing and still succeeds.
    for (auto& [label, window] : windows_) install_menu_bar(*window, menu);
    return {};
}

}  // namespace platform::linux_backend
