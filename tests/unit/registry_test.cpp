/*
 * Holds the table of operations and the program's grants to each other, so that a new operation
 * cannot be added without deciding who may call it. Grant names are first expanded to operation
 * names and compared as sets against the modules' declarations. The same operations are then
 * called through a started runtime on the recording backend, which shows that the access check
 * really follows those lists. Both halves walk modules, groups and operations in the same way.
 */
#include "core/registry.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/test_backend.h"
#include "shell/config.h"

using platform::Json;

namespace {

// Merges the expansions of a list of names into one set, so an operation reached through two names
// counts once. A name that expands to nothing is reported, since a misspelt group would otherwise
// go unnoticed.
std::set<std::string_view> resolve(std::span<const std::string_view> names) {
    std::set<std::string_view> out;
    for (std::string_view name : names) {
        const auto ops = platform::resolve_grant_name(name);
        EXPECT_FALSE(ops.empty()) << name << " names no operation";
        out.insert(ops.begin(), ops.end());
    }
    return out;
}

TEST(Registry, EveryOperationIsGrantedOrWithheldOnPurposeNeverBoth) {
    const auto granted = resolve(kestrova::kLocalContentGrants);
    const auto withheld = resolve(kestrova::kWithheldGroups);
    std::set<std::string_view> seen;
    for (const platform::Module& module : platform::modules()) {
        for (const platform::OperationGroup& group : module.groups) {
            for (const platform::Operation& op : group.operations) {
                EXPECT_TRUE(seen.insert(op.name).second) << op.name << " is declared twice";
                // Two flags that must differ: this fails both for an operation in neither list and
                // for one in both.
                EXPECT_NE(granted.contains(op.name), withheld.contains(op.name)) << op.name;
            }
        }
    }
    // The program's access list is exactly the local-content grants.
    const auto config = kestrova::make_config();
    ASSERT_EQ(config.access.size(), 1u);
    EXPECT_EQ(std::set<std::string_view>(config.access[0].operations.begin(),
                                         config.access[0].operations.end()),
              std::set<std::string_view>(kestrova::kLocalContentGrants.begin(),
                                         kestrova::kLocalContentGrants.end()));
}

// Every declared operation, called by the local content in the main window:
// the grants decide, by the registry, and nothing declared is "not found".
TEST(Registry, LocalContentReachesExactlyTheGrantedOperations) {
    platform::Builder builder;
    // The services are registered as well, so that their operations are not refused merely for
    // want of the service.
    builder.service(platform::dialog_service())
        .service(platform::updater_service())
        .service(platform::login_item_service({}));
    auto app = std::move(builder).build(kestrova::make_config());
    ASSERT_TRUE(app.ok());
    auto& rt = platform::testing::runtime_of(*app);
    ASSERT_TRUE(rt.start().ok());
    const auto withheld = resolve(kestrova::kWithheldGroups);
    for (const platform::Module& module : platform::modules()) {
        for (const platform::OperationGroup& group : module.groups) {
            for (const platform::Operation& op : group.operations) {
                std::optional<platform::Result<Json>> answer;
                rt.handle_call({"main", std::string(platform::kLocalOrigin)}, std::string(op.name),
                               Json::object(),
                               [&](platform::Result<Json> r) { answer = std::move(r); });
                ASSERT_TRUE(answer.has_value()) << op.name;
                // Success is an empty optional, which equals no error code. The checks below can
                // therefore compare without asking first whether the call worked; calls with empty
                // arguments may well fail for other reasons.
                const auto code =
                    answer->ok() ? std::optional<platform::ErrorCode>() : answer->error().code;
                if (withheld.contains(op.name)) {
                    EXPECT_EQ(code, platform::ErrorCode::NotAllowed) << op.name;
                } else {
                    EXPECT_NE(code, platform::ErrorCode::NotAllowed) << op.name;
                    EXPECT_NE(code, platform::ErrorCode::NotFound) << op.name;
                }
                // An operation without a function to run answers Unavailable, but only once access
                // is granted: the refusal of a withheld one comes first.
                if (!op.run) {
                    EXPECT_EQ(code, withheld.contains(op.name) ? platform::ErrorCode::NotAllowed
                                                               : platform::ErrorCode::Unavailable)
                        << op.name;
                }
            }
        }
    }
}

TEST(Registry, GroupsAndSingleOperationsResolve) {
    EXPECT_EQ(platform::resolve_grant_name("window.title"),
              std::vector<std::string_view>{"window.title"});
    EXPECT_EQ(platform::resolve_grant_name("autostart").size(), 3u);
    // A group's name with a bare dot is neither the group nor one of its operations, so it grants
    // nothing.
    EXPECT_TRUE(platform::resolve_grant_name("window.").empty());
    EXPECT_TRUE(platform::resolve_grant_name("").empty());
    // Services are modules the program registers; the shell's groups are not.
    ASSERT_NE(platform::find_module("login_items"), nullptr);
    EXPECT_TRUE(platform::find_module("login_items")->service);
    EXPECT_FALSE(platform::find_module("window")->service);
}

}  // namespace
