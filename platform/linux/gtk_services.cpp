// The GTK backend's operating-system services: the login-item service over
// the freedesktop autostart folder and tray icons (status-notifier item or
// XEmbed icon, whichever the desktop hosts).

#include <algorithm>

#include "linux/autostart_entry.h"
#include "linux/gtk_backend.h"
#include "linux/tray.h"
#include "platform/startup_trace.h"

namespace platform::linux_backend {

namespace {

std::vector<TrayMenuEntry> tray_menu(const std::vector<MenuEntry>& entries) {
    std::vector<TrayMenuEntry> out;
    for (const MenuEntry& entry : entries) {
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            // A tray menu has no shortcuts; the accelerator is not shown.
            out.push_back(TrayMenuEntry::item(item->id, item->label, item->enabled));
        } else if (const auto* check = std::get_if<CheckMenuItem>(&entry)) {
            out.push_back(
                TrayMenuEntry::check(check->id, check->label, check->checked, check->enabled));
        } else if (std::holds_alternative<Separator>(entry)) {
            out.push_back(TrayMenuEntry::separator());
        } else if (const auto* sub = std::get_if<std::shared_ptr<const Submenu>>(&entry)) {
            if (*sub)
                out.push_back(TrayMenuEntry::submenu((*sub)->label, tray_menu((*sub)->items)));
        }
    }
    return out;
}

}  // namespace

Result<> GtkBackend::init_services() {
    const auto& registered = services();
    auto login = std::find_if(registered.begin(), registered.end(),
                              [](const ServiceRegistration& s) { return s.name == "login_items"; });
    if (login != registered.end()) {
        const std::string name = login->login_items.entry_name.value_or(config().identifier);
        login_items_ = std::make_unique<AutostartEntry>(AutostartEntry::for_this_program(name));
    }
    return {};
}

LoginItems* GtkBackend::login_items() { return login_items_.get(); }

Result<> GtkBackend::create_tray_icon(const TrayIconSpec& spec) {
    expect_ui_thread("create_tray_icon");
    if (spec.menu_on_left_click)
        return make_error(ErrorCode::Unavailable,
                          "tray icon \"" + spec.id +
                              "\": opening the menu on a left click is not supported here");
    TrayOptions options;
    options.id = spec.id;
    options.title = spec.title;
    options.tooltip = spec.tooltip;
    options.image.width = spec.image.width;
    options.image.height = spec.image.height;
    options.image.rgba.assign(spec.image.rgba.begin(), spec.image.rgba.end());
    options.menu = tray_menu(spec.menu);
    // The facility has flipped a check item's mark by the time a pick arrives.
    options.on_select = [this](const std::string& id) { dispatch_menu_event(id); };
    options.on_icon_event = [this, id = spec.id](const TrayIconEvent& event) {
        dispatch_tray_event(id, event);
    };
    // Which kind of icon the desktop hosts is known only once the session bus
    // has answered; an icon that no backend could put up is not worth ending
    // the program for.
    options.on_started = [](Result<> started) {
        startup_trace::mark("tray started (session bus answered)");
        if (!started) g_warning("%s", started.error().message.c_str());
    };
    // Qualified: Runtime::create_tray is the core's half of the same request.
    auto tray = linux_backend::create_tray(std::move(options));
    if (!tray) return tray.error();
    trays_[spec.id] = std::move(*tray);
    return {};
}

Result<> GtkBackend::set_tray_item_checked(const std::string& tray_id, const std::string& item_id,
                                           bool checked) {
    expect_ui_thread("set_tray_item_checked");
    const auto tray = trays_.find(tray_id);
    if (tray == trays_.end())
        return make_error(ErrorCode::NotFound, "no tray icon \"" + tray_id + "\"");
    return tray->second->set_checked(item_id, checked);
}

}  // namespace platform::linux_backend
