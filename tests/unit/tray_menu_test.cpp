/*
 * Follows the tray icon, its menu and the login item from set-up to the effect on the page and the
 * main window. Most tests start the whole program on the recording backend, change the fake login
 * service or the window's state, feed in a pick, a click or a page command, and read the records:
 * service calls, scripts, deliveries, marks and exit codes. Those records accumulate, so tests
 * clear them just before the action they judge. The login state has two ways in, the tray's check
 * item and the page's commands, and the tests hold each to its own sequence of service calls.
 */
#include "menus/tray_menu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "bridge/context_menu.h"
#include "bridge/page_message.h"
#include "menus/autostart.h"
#include "platform/test_backend.h"
#include "shell/config.h"
#include "shell/startup.h"
#include "started_app.h"

namespace {

using platform::ErrorCode;
using platform::Json;
using platform::TrayIconEvent;

// Writes one entry as a line of text, so that a whole menu can be compared as one string and a
// failure shows the difference. Items read id|label|accelerator, check items end in their mark,
// and a submenu is its label followed by its entries, indented by two more spaces through
// recursion.
std::string describe(const platform::MenuEntry& entry, const std::string& indent = "") {
    if (const auto* item = std::get_if<platform::MenuItem>(&entry))
        return indent + item->id + "|" + item->label + "|" + item->accelerator +
               (item->enabled ? "" : "|disabled") + "\n";
    if (const auto* check = std::get_if<platform::CheckMenuItem>(&entry))
        return indent + check->id + "|" + check->label + (check->checked ? "|[x]" : "|[ ]") +
               (check->enabled ? "" : "|disabled") + "\n";
    if (const auto* sub = std::get_if<std::shared_ptr<const platform::Submenu>>(&entry)) {
        std::string out = indent + (*sub)->label + ">\n";
        for (const auto& e : (*sub)->items) out += describe(e, indent + "  ");
        return out;
    }
    // What is none of the three kinds above is written as a separator, so a new kind of entry
    // needs a branch of its own before this line.
    return indent + "---\n";
}

std::string describe(const std::vector<platform::MenuEntry>& menu) {
    std::string out;
    for (const auto& e : menu) out += describe(e);
    return out;
}

// The statement that posts the auto-start message inside a delivery.
std::string changed_statement(bool enabled) {
    // Must match the delivered text byte for byte, as it is searched for inside a longer script:
    // no spaces, and "enabled" before "type".
    return std::string("w.postMessage({\"enabled\":") + (enabled ? "true" : "false") +
           ",\"type\":\"kestrova:autostart-changed\"},t);";
}

TEST(Tray, SetupCreatesTheIconWithItsMenuAndTheLoginStateAsMark) {
    for (const bool registered : {false, true}) {
        auto background = std::make_unique<kestrova::Background>();
        auto app = kestrova::build_app(*background);
        ASSERT_TRUE(app.ok());
        auto& rt = platform::testing::runtime_of(app.value());
        // Has to be set before the start, because the setup step reads the login state once to
        // draw the mark.
        rt.login.registered = registered;
        ASSERT_TRUE(rt.start().ok());
        ASSERT_EQ(rt.trays.size(), 1u);
        const auto& spec = rt.trays[0].spec;
        EXPECT_EQ(spec.id, "kestrova-tray");
        EXPECT_EQ(spec.title, "Kestrova");
        EXPECT_EQ(spec.tooltip, "Kestrova");
        EXPECT_FALSE(spec.menu_on_left_click);
        ASSERT_TRUE(rt.config().default_icon.has_value());
        // Compares addresses, not pixels: the tray's image refers to the very bytes of the
        // configuration's icon and is no second copy, so that icon has to stay alive as long as
        // the image is used.
        EXPECT_EQ(spec.image.rgba.data(), rt.config().default_icon->rgba.data());
        std::string host(kestrova::service_host());
        // The settings entry shows the host with a capital first letter, so the expected text is
        // built from the configured host in the same way.
        host[0] = static_cast<char>(std::toupper(host[0]));
        EXPECT_EQ(describe(spec.menu),
                  "tray_show|Show Kestrova|\n"
                  "tray_new_task|New Task|\n"
                  "---\n"
                  "Settings>\n"
                  "  tray_autostart|Auto-start on login" +
                      std::string(registered ? "|[x]" : "|[ ]") +
                      "\n"
                      "  ---\n"
                      "  tray_open_settings|Open " +
                      host +
                      " settings|\n"
                      "---\n"
                      "tray_quit|Quit|\n");
        // Read once for the mark; nothing else asked the service.
        EXPECT_EQ(rt.login.calls, std::vector<std::string>{"query"});
        EXPECT_TRUE(rt.window_labels() == std::vector<std::string>{"main"});
        // The right-click menu script is the only evaluation setup makes.
        EXPECT_EQ(rt.find("main")->scripts,
                  std::vector<std::string>{kestrova::context_menu_script()});
    }
}

// The service does hold a registration here, but the query for it fails. The setup step treats
// that as "not registered" and goes on, so a login entry that cannot be read does not keep the
// program from starting.
TEST(Tray, AnUnreadableLoginStateStartsUnchecked) {
    auto background = std::make_unique<kestrova::Background>();
    auto app = kestrova::build_app(*background);
    auto& rt = platform::testing::runtime_of(app.value());
    rt.login.registered = true;
    rt.login.fail_query = platform::make_error(ErrorCode::Io, "cannot read");
    ASSERT_TRUE(rt.start().ok());
    ASSERT_EQ(rt.trays.size(), 1u);
    EXPECT_FALSE(rt.trays[0].checks.at("tray_autostart"));
}

TEST(Tray, OnlyACheckItemOfAnExistingIconTakesAMark) {
    auto [background, app, rt] = start_app();
    const auto handle = app.handle();
    // Drops the query made during set-up, so that the last check sees only calls caused by setting
    // marks.
    rt.login.calls.clear();
    ASSERT_TRUE(handle.set_tray_item_checked("kestrova-tray", "tray_autostart", true).ok());
    EXPECT_TRUE(rt.trays.at(0).checks.at("tray_autostart"));
    const std::pair<const char*, const char*> refused[] = {
        {"kestrova-tray", "tray_show"},  // an item without a mark
        {"kestrova-tray", "no_such_item"},
        {"", "tray_autostart"},
        {"other-tray", "tray_autostart"},
    };
    for (const auto& [tray, item] : refused) {
        const auto set = handle.set_tray_item_checked(tray, item, false);
        ASSERT_FALSE(set.ok()) << tray << " " << item;
        EXPECT_EQ(set.error().code, ErrorCode::NotFound) << tray << " " << item;
    }
    // The refused calls all asked for false, so a mark that is still set shows that none of them
    // reached it by way of a wrong tray or item name.
    EXPECT_TRUE(rt.trays.at(0).checks.at("tray_autostart"));
    EXPECT_TRUE(rt.login.calls.empty()) << "setting a mark is no pick";
}

TEST(Tray, SettingsLabelUpperCasesOnlyTheFirstLetter) {
    const std::string host(kestrova::service_host());
    const std::string label = kestrova::settings_label();
    // "Open " has 5 characters and " settings" has 9. A host of 12 characters such as
    // "kestrova.app" therefore gives a label of 26.
    ASSERT_EQ(label.size(), 5 + host.size() + 9);
    EXPECT_EQ(label.substr(0, 6),
              "Open " + std::string(1, static_cast<char>(std::toupper(host[0]))));
    EXPECT_EQ(label.substr(6), host.substr(1) + " settings");
}

TEST(Tray, MissingWindowIconStopsTheSetupWithTheBuildCommand) {
    const std::string message = kestrova::missing_icon_message();
    const std::string prefix =
        "default window icon missing \xE2\x80\x94 run `cmake --build --preset ";
    const std::string suffix = " --target icons`";
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    // Strictly longer, so the preset's name between the two is not empty and the prefix and suffix
    // cannot overlap; the substring below relies on that.
    ASSERT_GT(message.size(), prefix.size() + suffix.size());
    ASSERT_EQ(message.substr(message.size() - suffix.size()), suffix);
    // The command must work: the preset it names is one of the build presets.
    const std::string preset =
        message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
    std::ifstream presets_file(KESTROVA_SOURCE_DIR "/CMakePresets.json");
    const auto presets = nlohmann::json::parse(presets_file);
    bool found = false;
    for (const auto& p : presets["buildPresets"]) found = found || p["name"] == preset;
    EXPECT_TRUE(found) << preset;

    // The build accepts a configuration without an icon; only the tray needs one. The tray is
    // installed here as the sole setup step, so the error at the start can come from nothing else.
    auto config = kestrova::make_config();
    config.default_icon.reset();
    platform::Builder builder;
    builder.service(platform::login_item_service({})).setup([](const platform::AppHandle& a) {
        return kestrova::install_tray(a);
    });
    auto app = std::move(builder).build(std::move(config));
    ASSERT_TRUE(app.ok());
    auto& rt = platform::testing::runtime_of(app.value());
    auto started = rt.start();
    ASSERT_FALSE(started.ok());
    // The start may wrap the setup step's error in words of its own, so the message is searched
    // for and not compared whole.
    EXPECT_NE(started.error().message.find(message), std::string::npos);
    EXPECT_TRUE(rt.trays.empty());
}

TEST(Tray, AFailedTrayEndsTheSetupAndLeavesNoListener) {
    auto background = std::make_unique<kestrova::Background>();
    auto app = kestrova::build_app(*background);
    auto& rt = platform::testing::runtime_of(app.value());
    rt.fail_tray = platform::make_error(ErrorCode::Unavailable, "no tray here");
    auto started = rt.start();
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().message.find("no tray here"), std::string::npos);
    // With a listener left behind by the failed setup, this pick would record an exit code. The
    // empty list shows that the menu handler is not attached when the icon could not be made.
    rt.dispatch_menu_event("tray_quit");
    EXPECT_TRUE(rt.exit_codes.empty());
}

// Each pick of the check item: what the service is asked, what the page is
// told, and the mark the menu shows, over two picks in a row. The mark is
// always the state read back, which the page is told too, whatever the
// facility's own flip made of it.
TEST(Autostart, ToggleAsksTheServiceAndAlwaysTellsThePage) {
    // One pick of the check item: the service calls it must cause, in order, and the state that
    // the page, the program's listeners and the mark must all show afterwards.
    struct Pick {
        std::vector<std::string> calls;
        bool posted;
    };
    struct Case {
        const char* name;
        bool registered;
        // Failures stay in force for both picks of a case. With "unregister fails" the first pick
        // reads true, fails to remove the entry and reads true again, so the page is told true;
        // the second pick goes the same way. A mark that only flipped would be wrong after one of
        // the two.
        bool fail_query, fail_register, fail_unregister;
        Pick first, second;
    };
    // The mark starts unchecked: nothing was registered at set-up.
    const Case cases[] = {
        {"not registered",
         false,
         false,
         false,
         false,
         {{"query", "register", "query"}, true},
         {{"query", "unregister", "query"}, false}},
        {"registered",
         true,
         false,
         false,
         false,
         {{"query", "unregister", "query"}, false},
         {{"query", "register", "query"}, true}},
        // A failed query counts as not registered: register, read back false.
        {"query fails",
         true,
         true,
         false,
         false,
         {{"query", "register", "query"}, false},
         {{"query", "register", "query"}, false}},
        // The next pick asks to register again: the state read is false.
        {"register fails",
         false,
         false,
         true,
         false,
         {{"query", "register", "query"}, false},
         {{"query", "register", "query"}, false}},
        {"unregister fails",
         true,
         false,
         false,
         true,
         {{"query", "unregister", "query"}, true},
         {{"query", "unregister", "query"}, true}},
    };
    for (const auto& c : cases) {
        auto [background, app, rt] = start_app();
        // Set after the start, so the mark was drawn from an unregistered state. This imitates an
        // entry that was added from outside while the program runs: the first pick has to go by
        // the service and not by the mark.
        rt.login.registered = c.registered;
        if (c.fail_query) rt.login.fail_query = platform::make_error(ErrorCode::Io, "q");
        if (c.fail_register) rt.login.fail_register = platform::make_error(ErrorCode::Io, "r");
        if (c.fail_unregister) rt.login.fail_unregister = platform::make_error(ErrorCode::Io, "u");
        std::vector<Json> events;
        // The same change is also sent as an application event, so a listener inside the program
        // sees what the page is told.
        app.handle().listen(std::string(kestrova::kPageEvent),
                            [&](const Json& payload) { events.push_back(payload); });
        ASSERT_FALSE(rt.trays.at(0).checks.at("tray_autostart"));
        int pick_no = 0;
        for (const Pick& pick : {c.first, c.second}) {
            ++pick_no;
            // The three records are emptied before each pick, so the counts below belong to that
            // pick alone and the second does not inherit the first one's.
            rt.login.calls.clear();
            rt.find("main")->deliveries.clear();
            events.clear();
            rt.pick_tray_item("tray_autostart");
            // Runs the work the pick has queued. The checks come after it, since they cover
            // everything that follows from the pick and not just its immediate part.
            rt.drain();
            EXPECT_EQ(rt.login.calls, pick.calls) << c.name << " pick " << pick_no;
            const auto& deliveries = rt.find("main")->deliveries;
            // Exactly one delivery, also when the service failed: the page is told once per pick
            // and never twice.
            ASSERT_EQ(deliveries.size(), 1u) << c.name << " pick " << pick_no;
            EXPECT_NE(deliveries[0].find(changed_statement(pick.posted)), std::string::npos)
                << c.name << " pick " << pick_no << ": " << deliveries[0];
            ASSERT_EQ(events.size(), 1u) << c.name;
            EXPECT_EQ(platform::to_json_text(events[0]).value_or(""),
                      std::string("{\"enabled\":") + (pick.posted ? "true" : "false") +
                          ",\"type\":\"kestrova:autostart-changed\"}")
                << c.name;
            EXPECT_EQ(rt.trays[0].checks.at("tray_autostart"), pick.posted)
                << c.name << " pick " << pick_no;
        }
    }
}

// Page commands against a started program. gtest makes a new fixture for each test, so no login
// state or injected failure carries over. rt refers into started and must be declared after it,
// since members are initialized in the order of declaration.
struct Commands : ::testing::Test {
    StartedApp started = start_app();
    platform::testing::TestRuntime& rt = started.rt;

    // Sends a command as the service's own page in the main window would, with its https origin
    // and not the local content's. The answer has to arrive before handle_call returns; otherwise
    // the expectation fails and an error takes its place.
    platform::Result<Json> call(const std::string& cmd, const Json& args = Json::object()) {
        std::optional<platform::Result<Json>> answer;
        rt.handle_call({"main", "https://" + std::string(kestrova::service_host())}, cmd, args,
                       [&](platform::Result<Json> r) { answer = std::move(r); });
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(platform::make_error("unanswered"));
    }
};

TEST_F(Commands, GetAndSetAutostartAnswerWithTheServiceState) {
    rt.login.calls.clear();
    auto got = call("get_autostart");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, Json(false));

    auto set = call("set_autostart", {{"enabled", true}});
    ASSERT_TRUE(set.ok()) << set.error().message;
    EXPECT_EQ(*set, Json(true));
    EXPECT_TRUE(rt.login.registered);
    set = call("set_autostart", {{"enabled", false}});
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(*set, Json(false));
    // One query for the get, then a change and a read-back for each set. Unlike a tray pick, a set
    // starts without a query: the page names the state it wants, so there is nothing to toggle.
    EXPECT_EQ(rt.login.calls,
              (std::vector<std::string>{"query", "register", "query", "unregister", "query"}));
    // Nothing told the page and the tray's mark is as it was.
    EXPECT_TRUE(rt.find("main")->scripts.empty());
    EXPECT_FALSE(rt.trays.at(0).checks.at("tray_autostart"));

    // Changed from outside: the next answer sees it.
    rt.login.registered = true;
    EXPECT_EQ(call("get_autostart").value(), Json(true));

    auto devtools = call("toggle_devtools");
    ASSERT_TRUE(devtools.ok());
    // A command with nothing to report answers null, which is still a success.
    EXPECT_EQ(*devtools, Json(nullptr));
}

TEST_F(Commands, ServiceFailuresBecomeRejectionsWithTheirMessage) {
    rt.login.fail_query = platform::make_error(ErrorCode::Io, "cannot read the entry");
    auto got = call("get_autostart");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "cannot read the entry");
    // The change worked, the read-back did not.
    auto set = call("set_autostart", {{"enabled", true}});
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().message, "cannot read the entry");
    // The rejection does not mean that nothing changed: the entry was registered before the
    // read-back failed, and it is not taken back.
    EXPECT_TRUE(rt.login.registered);
    // Queries work again, so the next rejection can only come from the removal itself.
    rt.login.fail_query.reset();

    rt.login.fail_unregister = platform::make_error(ErrorCode::Io, "cannot remove the entry");
    rt.login.calls.clear();
    set = call("set_autostart", {{"enabled", false}});
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().message, "cannot remove the entry");
    // No read-back and no second attempt after a failed change.
    EXPECT_EQ(rt.login.calls, std::vector<std::string>{"unregister"});

    // toggle_devtools never fails, whatever the service does.
    rt.login.fail_query = platform::make_error(ErrorCode::Io, "x");
    EXPECT_TRUE(call("toggle_devtools").ok());
    EXPECT_TRUE(rt.find("main")->scripts.empty());
}

TEST_F(Commands, BridgeRejectsBadArgumentsBeforeTheService) {
    rt.login.calls.clear();
    // The argument is missing, null, a number and a string in turn. None is converted, not even 1
    // or "true": only a JSON boolean gets as far as the service.
    for (const Json& args : {Json::object(), Json{{"enabled", nullptr}}, Json{{"enabled", 1}},
                             Json{{"enabled", "true"}}}) {
        auto set = call("set_autostart", args);
        ASSERT_FALSE(set.ok()) << args.dump();
        EXPECT_EQ(set.error().code, ErrorCode::InvalidArguments);
        // The message names both the command and the argument, so that the page's author can find
        // the call that was wrong.
        EXPECT_NE(set.error().message.find("set_autostart"), std::string::npos);
        EXPECT_NE(set.error().message.find("enabled"), std::string::npos);
    }
    EXPECT_TRUE(rt.login.calls.empty());
    // Command names are compared exactly, including their case.
    EXPECT_FALSE(call("Get_autostart").ok());
}

TEST(TrayMenu, HandlerActsOnTrayIdsOnly) {
    const std::string host(kestrova::service_host());
    // One menu id and its whole effect. shows stands for three things at once: the window becomes
    // visible, is no longer minimized and has the focus.
    struct Case {
        const char* id;
        std::vector<std::string> scripts;
        std::vector<int> exits;
        bool shows;
    };
    const Case cases[] = {
        {"tray_show", {}, {}, true},
        {"tray_new_task", {kestrova::new_task_script()}, {}, true},
        {"tray_open_settings", {kestrova::settings_script()}, {}, true},
        {"tray_quit", {}, {0}, false},
        // The application menu's ids reach this handler and do nothing here.
        {"open_folder", {}, {}, false},
        {"reload", {}, {}, false},
        {"home", {}, {}, false},
        {"quit", {}, {}, false},
        {"devtools", {}, {}, false},
        {"tray_show ", {}, {}, false},
        {"", {}, {}, false},
    };
    for (const auto& c : cases) {
        // A new program for each id, so that the scripts and exit codes of one case cannot show up
        // in the next.
        auto [background, app, rt] = start_app();
        auto* main = rt.find("main");
        // The window starts in the state furthest from shown, so an action that brings it up has
        // to change all three flags, and one that must not touch it leaves them recognizably as
        // they were.
        main->visible = false;
        main->minimized = true;
        main->focused = false;
        // Calls the handler directly and not through a menu event, so that ids no tray menu
        // contains can be tried as well.
        kestrova::on_tray_menu(app.handle(), c.id);
        EXPECT_EQ(main->scripts, c.scripts) << c.id;
        EXPECT_EQ(rt.exit_codes, c.exits) << c.id;
        EXPECT_EQ(main->visible, c.shows) << c.id;
        EXPECT_EQ(main->minimized, !c.shows) << c.id;
        EXPECT_EQ(main->focused, c.shows) << c.id;
    }
    // The post stands in a try so that its failure cannot stop the line after it. That line loads
    // the new-task address only when the page is on another host; on the service's own page the
    // message alone does the work and nothing is reloaded.
    EXPECT_EQ(kestrova::new_task_script(),
              "try{window.postMessage({type:'kestrova:new-task'},'*');}catch(_){} "
              "if(location.host!=='" +
                  host + "'){location.href='https://" + host + "/app?new=1';}");
    EXPECT_EQ(kestrova::settings_script(),
              "location.href='https://" + host + "/app?view=settings';");

    // Without a main window the window actions do nothing and nothing fails.
    auto [background, app, rt] = start_app();
    rt.close_window("main");
    // Drops whatever closing the window recorded, so that the last check speaks only of the three
    // actions.
    rt.exit_codes.clear();
    for (const char* id : {"tray_show", "tray_new_task", "tray_open_settings"})
        kestrova::on_tray_menu(app.handle(), id);
    EXPECT_TRUE(rt.exit_codes.empty());
}

TEST(TrayIcon, OnlyALeftDoubleClickTogglesTheMainWindow) {
    using K = TrayIconEvent::Kind;
    using B = platform::MouseButton;
    struct Case {
        const char* name;
        TrayIconEvent event;
        // Visibility alone decides the direction of the toggle. A window that is visible but
        // minimized gets hidden and stays minimized; a hidden one is shown, restored and focused,
        // whether or not it was minimized.
        bool visible, minimized;  // before
        bool visible_after, minimized_after, focused_after;
    };
    const Case cases[] = {
        {"left double, shown", {K::DoubleClick, B::Left}, true, false, false, false, false},
        {"left double, minimised", {K::DoubleClick, B::Left}, true, true, false, true, false},
        {"left double, hidden", {K::DoubleClick, B::Left}, false, false, true, false, true},
        {"left double, hidden minimised",
         {K::DoubleClick, B::Left},
         false,
         true,
         true,
         false,
         true},
        {"right double", {K::DoubleClick, B::Right}, true, false, true, false, false},
        {"middle double", {K::DoubleClick, B::Middle}, false, false, false, false, false},
        {"left click down", {K::Click, B::Left, true}, true, false, true, false, false},
        {"left click up", {K::Click, B::Left, false}, false, false, false, false, false},
        {"right click", {K::Click, B::Right}, true, false, true, false, false},
        {"enter", {K::Enter}, false, false, false, false, false},
        {"move", {K::Move}, true, false, true, false, false},
        {"leave", {K::Leave}, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        auto [background, app, rt] = start_app();
        auto* main = rt.find("main");
        main->visible = c.visible;
        main->minimized = c.minimized;
        // Starts without the focus in each case, so a focus seen afterwards was given by the
        // toggle.
        main->focused = false;
        // Through the icon's own listener, as the backend delivers it.
        rt.fire_tray_event("kestrova-tray", c.event);
        EXPECT_EQ(main->visible, c.visible_after) << c.name;
        EXPECT_EQ(main->minimized, c.minimized_after) << c.name;
        EXPECT_EQ(main->focused, c.focused_after) << c.name;
        // Neither hiding the window nor any other click may end the program; that is left to the
        // quit entry.
        EXPECT_TRUE(rt.exit_codes.empty()) << c.name;
    }
}

// Closing the main window only hides it, so the program lives on in the tray and the window can be
// shown again with its page intact.
TEST(MainWindow, CloseRequestIsPreventedAndHidesTheWindow) {
    auto [background, app, rt] = start_app();
    auto* main = rt.find("main");
    for (auto kind : {platform::WindowEventKind::Focused, platform::WindowEventKind::Resized,
                      platform::WindowEventKind::Moved}) {
        platform::WindowEvent other(kind);
        // The dispatch returns whether a listener prevented the event. Other kinds must pass, or
        // hiding would also follow from moving or focusing the window.
        EXPECT_FALSE(rt.dispatch_window_event("main", other));
        EXPECT_TRUE(main->visible);
    }
    platform::WindowEvent close(platform::WindowEventKind::CloseRequested);
    EXPECT_TRUE(rt.dispatch_window_event("main", close));
    EXPECT_FALSE(main->visible);
    EXPECT_TRUE(rt.exit_codes.empty());
    // Hidden and not destroyed: the window can still be found by its label, which the tray's
    // actions depend on.
    ASSERT_NE(rt.find("main"), nullptr);
    // A second close of the hidden window is prevented as well.
    platform::WindowEvent again(platform::WindowEventKind::CloseRequested);
    EXPECT_TRUE(rt.dispatch_window_event("main", again));
    EXPECT_FALSE(main->visible);
}

}  // namespace
