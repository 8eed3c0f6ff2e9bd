#include "shell/startup.h"

#include <gtest/gtest.h>

#include "platform/test_backend.h"
#include "shell/config.h"
#include "shell/config_check.h"

namespace {

TEST(Startup, RegistersServicesInOrderAndRunsSetupAfterTheMainWindow) {
    auto app = kestrova::build_app();
    ASSERT_TRUE(app.ok()) << app.error().message;
    auto& rt = platform::testing::runtime_of(app.value());

    EXPECT_EQ(rt.registrations(),
              (std::vector<std::string>{"service:dialog", "service:updater", "service:login_items",
                                        "commands", "setup"}));
    const auto& services = rt.services();
    ASSERT_EQ(services.size(), 3u);
    EXPECT_EQ(services[0].kind, platform::ServiceKind::Dialog);
    EXPECT_EQ(services[1].kind, platform::ServiceKind::Updater);
    EXPECT_EQ(services[2].kind, platform::ServiceKind::LoginItems);
    EXPECT_TRUE(services[2].login_items.extra_args.empty());
    EXPECT_FALSE(services[2].login_items.entry_name.has_value());

    ASSERT_TRUE(rt.start().ok());
    EXPECT_EQ(rt.events_log, (std::vector<std::string>{"window-created:main", "setup"}));
    EXPECT_TRUE(rt.exit_codes.empty());
}

TEST(Startup, FatalMessageNamesTheError) {
    EXPECT_EQ(kestrova::fatal_message({"cannot open display :99"}),
              "error while running Kestrova Desktop: cannot open display :99");
}

TEST(Config, AddressesAndLabelsFollowTheServiceHost) {
    const std::string host(kestrova::service_host());
    EXPECT_EQ(kestrova::home_address(), "https://" + host + "/app");
    EXPECT_EQ(kestrova::home_label(), host + "/app");

    const auto config = kestrova::make_config();
    EXPECT_EQ(config.product_name, "Kestrova");
    EXPECT_EQ(config.version, "0.1.0");
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Kestrova");
    EXPECT_EQ(main.url, kestrova::home_address());
    EXPECT_EQ(main.width, 1280);
    EXPECT_EQ(main.height, 840);
    EXPECT_EQ(main.min_width, 900);
    EXPECT_EQ(main.min_height, 600);
    EXPECT_EQ(main.theme, platform::Theme::Dark);
    EXPECT_EQ(config.updater.endpoints,
              std::vector<std::string>{"https://" + host +
                                       "/releases/desktop/{{target}}/{{current_version}}"});
    ASSERT_TRUE(config.default_icon.has_value());
    EXPECT_EQ(config.default_icon->rgba.size(), 4096u);

    ASSERT_EQ(config.access.size(), 1u);
    EXPECT_EQ(config.access[0].operations.size(), 94u);
    EXPECT_EQ(config.access[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(config.access[0].local_content);
    EXPECT_TRUE(config.access[0].remote_origins.empty());
}

TEST(Config, IdentifierReversesTheHostLabels) {
    EXPECT_EQ(kestrova::application_identifier("kestrova.app"), "app.kestrova.desktop");
    EXPECT_EQ(kestrova::application_identifier("eu.kestrova.app"), "app.kestrova.eu.desktop");
    EXPECT_EQ(kestrova::application_identifier("localhost:47443"), "localhost.desktop");
}

TEST(Config, BuildSettingsAreValidated) {
    using kestrova::check::valid_minisign_pubkey;
    using kestrova::check::valid_service_host;
    for (const char* good : {"kestrova.app", "localhost:47443", "a-b.c9.example"})
        EXPECT_TRUE(valid_service_host(good)) << good;
    for (const char* bad :
         {"", "Kestrova.app", "https://kestrova.app", "kestrova..app", "-kestrova.app",
          "kestrova.app/", "kestrova.app:0", "kestrova.app:70000", "kes trova.app"})
        EXPECT_FALSE(valid_service_host(bad)) << bad;

    const std::string key =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjI0QzFCOTg0MTY5NzI4QwpSV1NNY21sQm1Cd"
        "E04cXlGbWFTK3FpUnRrVTdEazFFZ1dIVUFZSlc2TElZZ0FNNFpTYlFEMVR1aQo=";
    EXPECT_TRUE(valid_minisign_pubkey(key));
    std::string wrong_id = key;
    wrong_id[60] = wrong_id[60] == 'A' ? 'B' : 'A';  // inside the comment's key id
    EXPECT_FALSE(valid_minisign_pubkey(wrong_id));
    EXPECT_FALSE(valid_minisign_pubkey(key.substr(0, 148)));
    EXPECT_FALSE(valid_minisign_pubkey(std::string(152, 'A')));
}

}  // namespace
