/*
 * Tests the decision of who may call what, apart from any running window. One small configuration
 * is shared: command origins apply in every window, while grants tie operations to particular
 * windows and origins. The tests put calls through resolve(), list the origins that can call
 * anything in a window, and take request texts apart. Nothing is executed; a resolved target is
 * only inspected.
 */
#include "core/bridge_access.h"

#include <gtest/gtest.h>

using platform::BridgeAccess;
using platform::ErrorCode;
using platform::Json;

namespace {

const std::string kLocal(platform::kLocalOrigin);
const std::string kHome = "https://home.example";
const std::string kPartner = "https://partner.example";
// Appears in no origin list and no grant, so it stands for a page that may call nothing.
const std::string kStranger = "https://stranger.example";

// Commands for the home origin; a grant of the window group to the local
// content of "main"; a grant of one operation to a partner origin in "side"
// only, with no local content.
BridgeAccess make_access(bool with_commands = true) {
    platform::AppConfig config;
    config.command_origins = {kHome};
    platform::Grant local;
    local.windows = {"main"};
    local.operations = {"window"};
    platform::Grant partner;
    partner.windows = {"side"};
    // Turned off so that the local origin is refused "app.name" in "side". The first grant leaves
    // this field at its default, and there local content is allowed.
    partner.local_content = false;
    partner.remote_origins = {kPartner};
    partner.operations = {"app.name"};
    config.access = {local, partner};
    platform::CommandTable commands;
    // An empty table keeps the command origins configured but leaves them nothing to call, which
    // calling_origins() has to notice.
    if (with_commands)
        commands.push_back({"set_flag",
                            {{"enabled", platform::ArgType::Boolean}},
                            [](const platform::AppHandle&, const Json&) { return Json(true); }});
    return BridgeAccess(config, std::move(commands));
}

TEST(BridgeAccess, WhoMayCallWhatInWhichWindow) {
    const BridgeAccess access = make_access();
    struct Case {
        const char* window;
        std::string origin;
        const char* name;
        Json args;
        std::optional<ErrorCode> refusal;  // nothing: allowed
    };
    const Json flag = {{"enabled", true}};
    // Each refusal has its own code. For example, the partner in "side" calling "app.name" with
    // the number 1 passes the grant and then fails on its arguments, giving InvalidArguments,
    // whereas the same origin in "main" gets NotAllowed. An unknown name gives NotFound.
    const Case cases[] = {
        // Commands: the command origins and the local content, in any window.
        {"main", kHome, "set_flag", flag, {}},
        {"side", kLocal, "set_flag", flag, {}},
        {"main", kPartner, "set_flag", flag, ErrorCode::NotAllowed},
        {"main", kHome, "set_flag", Json::object(), ErrorCode::InvalidArguments},
        {"main", kHome, "set_flag", {{"enabled", "yes"}}, ErrorCode::InvalidArguments},
        {"main", kHome, "set_flag", Json::array(), ErrorCode::InvalidArguments},
        // Operations: only what a grant names, for its windows and origins.
        {"main", kLocal, "window.title", Json::object(), {}},
        {"side", kLocal, "window.title", Json::object(), ErrorCode::NotAllowed},
        {"main", kHome, "window.title", Json::object(), ErrorCode::NotAllowed},
        {"side", kPartner, "app.name", Json::object(), {}},
        {"main", kPartner, "app.name", Json::object(), ErrorCode::NotAllowed},
        {"side", kLocal, "app.name", Json::object(), ErrorCode::NotAllowed},
        {"side", kPartner, "app.version", Json::object(), ErrorCode::NotAllowed},
        {"side", kPartner, "app.name", Json(1), ErrorCode::InvalidArguments},
        {"main", kLocal, "no.such.thing", Json::object(), ErrorCode::NotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.origin + " " + c.name);
        const auto target = access.resolve({c.window, c.origin}, c.name, c.args);
        if (!c.refusal) {
            ASSERT_TRUE(target.ok()) << target.error().message;
            // The two null tests must differ, so exactly one of command and operation is set.
            EXPECT_NE(target->command == nullptr, target->operation == nullptr);
        } else {
            ASSERT_FALSE(target.ok());
            EXPECT_EQ(target.error().code, *c.refusal);
        }
    }
}

TEST(BridgeAccess, CallingOriginsAreExactlyThoseThatMayCallSomething) {
    const BridgeAccess access = make_access();
    // The comparison includes order and duplicates: the local origin may call both commands and
    // window operations here, yet is listed once.
    EXPECT_EQ(access.calling_origins("main"), (std::vector<std::string>{kHome, kLocal}));
    // The local origin is present through the commands alone, because the grant for "side"
    // excludes local content.
    EXPECT_EQ(access.calling_origins("side"), (std::vector<std::string>{kHome, kLocal, kPartner}));
    EXPECT_FALSE(access.may_call("main", kStranger));

    // Without commands the command origins call nothing.
    const BridgeAccess no_commands = make_access(false);
    // Only the grants remain: local content in "main", the partner in "side", and nobody in a
    // window that no grant names.
    EXPECT_EQ(no_commands.calling_origins("main"), (std::vector<std::string>{kLocal}));
    EXPECT_EQ(no_commands.calling_origins("side"), (std::vector<std::string>{kPartner}));
    EXPECT_TRUE(no_commands.calling_origins("other").empty());
}

TEST(BridgeAccess, RequestTextsAreTakenApartOrRefused) {
    const auto call = platform::parse_bridge_call(R"({"cmd":"set_flag","args":{"enabled":true}})");
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(call->command, "set_flag");
    EXPECT_EQ(call->args, (Json{{"enabled", true}}));
    // Leaving out "args" is allowed and yields an empty object, so later checks have an object to
    // look into.
    EXPECT_EQ(platform::parse_bridge_call(R"({"cmd":"app.name"})")->args, Json::object());
    // In turn: not an object, a command that is not a string, no command at all, text that is cut
    // off, and a bare string. All of them share one error code.
    for (const char* bad : {"[]", R"({"cmd":1})", R"({"args":{}})", "{", "\"cmd\""}) {
        const auto refused = platform::parse_bridge_call(bad);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error().code, ErrorCode::InvalidArguments) << bad;
    }
}

}  // namespace
