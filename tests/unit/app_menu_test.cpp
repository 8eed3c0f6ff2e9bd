/*
 * Starts the program on a test runtime and checks the menu it installs, what each menu id does,
 * and what a failed install leaves behind. The runtime keeps effects as plain data, scripts per
 * window and exit codes for the app, so a test dispatches an id and compares those lists. They
 * accumulate, so they are cleared between steps. The failure test builds the app itself because
 * its error has to be planted before start().
 */
#include "menus/app_menu.h"

#include <gtest/gtest.h>

#include "platform/test_backend.h"
#include "shell/config.h"
#include "shell/startup.h"
#include "started_app.h"

namespace {

// Flattens an entry to one string, so a whole menu compares as a list and a mismatch prints
// readably. The suffixes appear only when a flag departs from the plain case: enabled, and no
// page-first handling.
std::string describe(const platform::MenuEntry& entry) {
    if (const auto* item = std::get_if<platform::MenuItem>(&entry))
        return item->id + "|" + item->label + "|" + item->accelerator +
               (item->enabled ? "" : "|disabled") +
               (item->page_first_when_editing ? "|page first when editing" : "");
    return "---";
}

TEST(AppMenu, SetupInstallsFileAndViewMenus) {
    auto [background, app, rt] = start_app();
    ASSERT_TRUE(rt.app_menu().has_value());
    // What the backend was asked to show is what the shell keeps.
    ASSERT_TRUE(rt.shown_menu.has_value());
    EXPECT_EQ(rt.shown_menu->submenus.size(), rt.app_menu()->submenus.size());
    const auto& submenus = rt.app_menu()->submenus;
    ASSERT_EQ(submenus.size(), 2u);
    EXPECT_EQ(submenus[0].label, "File");
    EXPECT_EQ(submenus[1].label, "View");
    std::vector<std::string> file, view;
    for (const auto& e : submenus[0].items) file.push_back(describe(e));
    for (const auto& e : submenus[1].items) view.push_back(describe(e));
    // The three escaped bytes are the UTF-8 form of the ellipsis character, U+2026.
    EXPECT_EQ(file, (std::vector<std::string>{"open_folder|Open Folder\xE2\x80\xA6|CmdOrCtrl+O",
                                              "---", "quit|Quit Kestrova|CmdOrCtrl+Q"}));
    EXPECT_EQ(view, (std::vector<std::string>{
                        "reload|Reload|CmdOrCtrl+R",
                        "home|Back to " + kestrova::home_label() +
                            "|CmdOrCtrl+Home|page first when editing",
                        "---", "devtools|Toggle DevTools|F12|page first when editing"}));
}

TEST(AppMenu, HandlerActsOnItsOwnIdsOnly) {
    auto [background, app, rt] = start_app();
    struct Case {
        const char* id;
        std::vector<std::string> scripts;
        std::vector<int> exits;
    };
    // "Reload" differs from "reload" only in case and must do nothing, so ids match exactly.
    // "devtools" is expected to leave neither a script nor an exit code.
    const Case cases[] = {
        {"reload", {"location.reload();"}, {}},
        {"home", {"location.href = '" + kestrova::home_address() + "';"}, {}},
        {"quit", {}, {0}},
        {"devtools", {}, {}},
        {"Reload", {}, {}},
    };
    for (const auto& c : cases) {
        rt.find("main")->scripts.clear();
        rt.exit_codes.clear();
        rt.dispatch_menu_event(c.id);
        EXPECT_EQ(rt.find("main")->scripts, c.scripts) << c.id;
        EXPECT_EQ(rt.exit_codes, c.exits) << c.id;
    }
    // The tray's ids reach this handler too and are not its own.
    kestrova::on_app_menu(app.handle(), *background, "tray_quit");
    kestrova::on_app_menu(app.handle(), *background, "tray_show");
    EXPECT_TRUE(rt.exit_codes.empty());
    EXPECT_TRUE(rt.find("main")->scripts.empty());
    // Without a main window, nothing to do and nothing fails. Closing the
    // last window is itself an exit request.
    rt.close_window("main");
    // Closing "main" has already recorded a 0, which is cleared so that the final check sees only
    // what the two dispatched ids add.
    EXPECT_EQ(rt.exit_codes, std::vector<int>{0});
    rt.exit_codes.clear();
    rt.dispatch_menu_event("reload");
    rt.dispatch_menu_event("home");
    EXPECT_TRUE(rt.exit_codes.empty());
}

TEST(AppMenu, AFailedInstallEndsTheSetupStepWithThatError) {
    kestrova::Background background;
    auto app = kestrova::build_app(background);
    ASSERT_TRUE(app.ok());
    auto& rt = platform::testing::runtime_of(app.value());
    // Set between build and start, since the menu is installed during start().
    rt.fail_app_menu = platform::Error{"no menu bar", platform::ErrorCode::Unavailable};
    auto setup = rt.start();
    ASSERT_FALSE(setup.ok());
    EXPECT_EQ(setup.error().message, "error while running setup step: no menu bar");
    EXPECT_EQ(setup.error().code, platform::ErrorCode::Unavailable);
    EXPECT_FALSE(rt.app_menu().has_value());
    // The handler was never registered.
    rt.dispatch_menu_event("quit");
    EXPECT_TRUE(rt.exit_codes.empty());
}

}  // namespace
