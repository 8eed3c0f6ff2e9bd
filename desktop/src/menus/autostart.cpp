#include "menus/autostart.h"

#include <cstdio>

#include "bridge/page_message.h"

namespace kestrova {

bool autostart_state_or_false(const platform::AppHandle& app) {
    auto state = app.login_item_enabled();
    return state && *state;
}

bool toggle_autostart(const platform::AppHandle& app) {
    // The service is the only keeper of the state; the check mark may say
    // otherwise and is not consulted.
    auto state = app.login_item_enabled();
    const bool enable = !(state && *state);
    auto changed = enable ? app.register_login_item() : app.unregister_login_item();
    if (!changed) {
        std::fprintf(stderr, "Auto-start on login was not switched %s: %s\n", enable ? "on" : "off",
                     changed.error().message.c_str());
    }
    const bool enabled = autostart_state_or_false(app);
    post_page_message(app,
                      platform::Json{{"type", "kestrova:autostart-changed"}, {"enabled", enabled}});
    return enabled;
}

namespace {

platform::Result<platform::Json> get_autostart(const platform::AppHandle& app,
                                               const platform::Json&) {
    auto state = app.login_item_enabled();
    if (!state) return state.error();
    return platform::Json(*state);
}

platform::Result<platform::Json> set_autostart(const platform::AppHandle& app,
                                               const platform::Json& args) {
    // The bridge has checked that "enabled" is a boolean.
    const bool enable = args.at("enabled").get<bool>();
    auto changed = enable ? app.register_login_item() : app.unregister_login_item();
    if (!changed) return changed.error();
    return get_autostart(app, args);
}

}  // namespace

platform::CommandTable autostart_commands() {
    return {
        {"get_autostart", {}, get_autostart},
        {"set_autostart", {{"enabled", platform::ArgType::Boolean}}, set_autostart},
        // Called by the page's context menu; the developer tools stay as they are.
        {"toggle_devtools",
         {},
         [](const platform::AppHandle&, const platform::Json&) -> platform::Result<platform::Json> {
             return platform::Json(nullptr);
         }},
    };
}

}  // namespace kestrova
