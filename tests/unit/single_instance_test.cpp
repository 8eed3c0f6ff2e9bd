#include "core/single_instance.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/config.h"

namespace {

TEST(InstanceNames, FromIdentifiersWellFormedOrNot) {
    struct Case {
        std::string identifier, bus_name, object_path;
    };
    const Case cases[] = {
        // Already a bus name: kept as it is.
        {"app.kestrova.desktop", "app.kestrova.desktop", "/app/kestrova/desktop"},
        // Dashes and other characters the bus or object paths refuse.
        {"app.kes-trova.desk top", "app.kes_trova.desk_top", "/app/kes_trova/desk_top"},
        // Elements may not start with a digit, nor be empty.
        {"app.4443.x", "app._4443.x", "/app/_4443/x"},
        {".app..kestrova.", "app.kestrova", "/app/kestrova"},
        // A well-known name has two elements at least.
        {"kestrova", "kestrova.instance", "/kestrova/instance"},
        {"", "_.instance", "/_/instance"},
        {"...", "_.instance", "/_/instance"},
        // Non-ASCII bytes each become one '_'.
        {"app.k\xc3\xa9strova", "app.k__strova", "/app/k__strova"},
    };
    for (const Case& c : cases) {
        const platform::InstanceNames names = platform::instance_names(c.identifier);
        EXPECT_EQ(names.bus_name, c.bus_name) << c.identifier;
        EXPECT_EQ(names.object_path, c.object_path) << c.identifier;
    }
}

TEST(InstanceNames, LongIdentifiersStayWithinTheBusLimit) {
    const std::string name = platform::instance_bus_name("app." + std::string(400, 'k'));
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(name.rfind("app.k", 0), 0u);
    const std::string one = platform::instance_bus_name(std::string(400, 'k'));
    EXPECT_EQ(one.size(), 255u);
    EXPECT_EQ(one.substr(one.size() - 9), ".instance");
}

TEST(InstanceNames, TheMutexLivesInTheSessionNamespaceAndTakesTheScope) {
    EXPECT_EQ(platform::instance_mutex_name("app.kestrova.desktop", ""),
              "Local\\app.kestrova.desktop");
    // A backslash would reach into another namespace.
    EXPECT_EQ(platform::instance_mutex_name("..\\Global\\x", ""), "Local\\.._Global_x");
    EXPECT_EQ(platform::instance_mutex_name("app.kestrova.desktop", "port4443"),
              "Local\\app.kestrova.desktop.port4443");
    // Runs side by side get different names; the same run the same one.
    EXPECT_NE(platform::instance_mutex_name("a.b", "port1"),
              platform::instance_mutex_name("a.b", "port2"));
}

TEST(InstanceNames, TheProgramClaimsItsMainWindowUnderItsIdentifier) {
    const platform::AppConfig config = kestrova::make_config();
    EXPECT_EQ(config.single_instance_window, "main");
    EXPECT_EQ(platform::instance_bus_name(config.identifier), config.identifier);
}

}  // namespace
