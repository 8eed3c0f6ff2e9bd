// The backend's operating-system services: the login item in the Run key
// and tray icons.

#include <algorithm>

#include "windows/known_folders.h"
#include "windows/run_key.h"
#include "windows/win_backend.h"
#include "windows/win_tray.h"

namespace platform::windows_backend {

namespace {

// Every call says why there is no login item when this program's own path
// cannot be had, instead of writing a broken value.
class UnresolvedLoginItems final : public LoginItems {
public:
    explicit UnresolvedLoginItems(Error why) : why_(std::move(why)) {}
    Result<bool> is_enabled() override { return why_; }
    Result<> enable() override { return why_; }
    Result<> disable() override { return why_; }

private:
    Error why_;
};

}  // namespace

Result<> WinBackend::init_services() {
    const auto& registered = services();
    auto login = std::find_if(registered.begin(), registered.end(),
                              [](const ServiceRegistration& s) { return s.name == "login_items"; });
    if (login != registered.end()) {
        const std::string name = login->login_items.entry_name.value_or(config().identifier);
        auto executable = RunKey::current_executable();
        if (executable)
            login_items_ = std::make_unique<RunKey>(name, std::move(executable).value());
        else
            login_items_ = std::make_unique<UnresolvedLoginItems>(executable.error());
    }
    return {};
}

LoginItems* WinBackend::login_items() { return login_items_.get(); }

Result<std::string> WinBackend::known_folder(KnownFolder folder) {
    return windows_backend::known_folder(folder);
}

Result<> WinBackend::create_tray_icon(const TrayIconSpec& spec) {
    expect_ui_thread("create_tray_icon");
    if (trays_.count(spec.id))
        return make_error(ErrorCode::InvalidArguments,
                          "tray icon \"" + spec.id + "\" exists already");
    TrayIcon::Callbacks callbacks;
    // The icon has flipped a check item's mark by the time a pick arrives.
    callbacks.on_select = [this](const std::string& id) { dispatch_menu_event(id); };
    callbacks.on_event = [this, id = spec.id](const TrayIconEvent& event) {
        dispatch_tray_event(id, event);
    };
    auto tray = TrayIcon::create(spec, std::move(callbacks));
    if (!tray) return tray.error();
    trays_[spec.id] = std::move(tray).value();
    return {};
}

Result<> WinBackend::set_tray_item_checked(const std::string& tray_id, const std::string& item_id,
                                           bool checked) {
    expect_ui_thread("set_tray_item_checked");
    const auto tray = trays_.find(tray_id);
    if (tray == trays_.end())
        return make_error(ErrorCode::NotFound, "no tray icon \"" + tray_id + "\"");
    return tray->second->set_checked(item_id, checked);
}

}  // namespace platform::windows_backend
