/*
 * Builds the desktop program's configuration and application without a real window system and
 * checks what comes out. The Startup tests go through build_app or a Builder, which return a
 * result holding either the application or an error, and read the recording runtime behind it. The
 * Config tests call make_config and the helpers it agrees with, so expected addresses are put
 * together from the configured host instead of being written out. Nothing is shared between tests:
 * each makes its own configuration.
 */
#include "shell/startup.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include "platform/test_backend.h"
#include "shell/config.h"
#include "shell/config_check.h"

namespace {

// The real backend's order (windows, then setup) is checked in backend_test;
// here: what the program registers, and that its setup step finds the main
// window and gives it a menu.
TEST(Startup, RegistersServicesInOrderAndSetsUpTheMainWindow) {
    // Declared before the application so that it is destroyed after it; build_app takes it by
    // reference.
    kestrova::Background background;
    auto app = kestrova::build_app(background);
    ASSERT_TRUE(app.ok()) << app.error().message;
    auto& rt = platform::testing::runtime_of(app.value());

    // Registration is complete once the build returns, so the services can be read before start().
    const auto& services = rt.services();
    ASSERT_EQ(services.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{services[0].name, services[1].name, services[2].name}),
              (std::vector<std::string>{"dialog", "updater", "login_items"}));
    EXPECT_FALSE(services[2].login_items.entry_name.has_value());

    // start() creates the windows and runs the setup step, so the window and menu checks have to
    // follow it.
    ASSERT_TRUE(rt.start().ok());
    ASSERT_EQ(rt.window_labels(), std::vector<std::string>{"main"});
    EXPECT_TRUE(rt.app_menu().has_value());
    EXPECT_TRUE(rt.exit_codes.empty());
}

TEST(Startup, UnknownServicesAndGrantsStopTheBuild) {
    platform::Builder unknown_service;
    unknown_service.service({"telepathy", {}});
    // build() is called on an rvalue, so the builder is used up here and the second half needs
    // another.
    auto built = std::move(unknown_service).build(kestrova::make_config());
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().code, platform::ErrorCode::NotFound);
    EXPECT_EQ(built.error().message, "unknown service \"telepathy\"");

    auto config = kestrova::make_config();
    // Only the access list is altered, and the builder below has no services, so the error can
    // come from the grant alone.
    config.access[0].operations.push_back("window.teleport");
    built = platform::Builder().build(std::move(config));
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message,
              "the access list grants \"window.teleport\", which names no operation");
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
    // The one version of the project (CMakeLists.txt), which the packages carry too.
    EXPECT_EQ(config.version, KESTROVA_PROJECT_VERSION);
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
    // The double-braced names are expected literally: the configuration holds the endpoint as a
    // template, with only the host filled in.
    EXPECT_EQ(config.updater.endpoints,
              std::vector<std::string>{"https://" + host +
                                       "/releases/desktop/{{target}}/{{current_version}}"});
    ASSERT_TRUE(config.default_icon.has_value());
    EXPECT_EQ(config.default_icon->rgba.size(), 4096u);

    ASSERT_EQ(config.access.size(), 1u);
    EXPECT_EQ(config.access[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(config.access[0].local_content);
    EXPECT_TRUE(config.access[0].remote_origins.empty());
}

// The page is compressed on the build machine and decoded by the program's
// own Brotli (on Windows, compiled from source with the cross compiler).
TEST(Config, LocalPageDecodesToTheRecordedSizeWithTheHomeAddressFilledIn) {
    const auto config = kestrova::make_config();
    ASSERT_EQ(config.local_assets.size(), 1u);
    const platform::LocalAsset& page = config.local_assets[0];
    EXPECT_EQ(page.path, "/index.html");
    std::string text(page.size + 1, '\0');  // room to notice a longer result
    // In and out: the room available on entry, the decoded length on return. A page one byte too
    // long still decodes but fails the size comparison; one longer than that does not fit and
    // fails the decoder's result.
    std::size_t size = text.size();
    ASSERT_EQ(BrotliDecoderDecompress(page.brotli.size(), page.brotli.data(), &size,
                                      reinterpret_cast<std::uint8_t*>(text.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    ASSERT_EQ(size, page.size);
    // Drops the spare byte, so the searches see decoded text only.
    text.resize(size);
    EXPECT_EQ(text.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(text.find(kestrova::home_address()), std::string::npos);
    EXPECT_EQ(text.find("@KESTROVA_"), std::string::npos) << "a placeholder was left";
}

// The labels are reversed and "desktop" is appended: eu.kestrova.app gives app.kestrova.eu, then
// app.kestrova.eu.desktop. A port is left out.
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
    // Among these, ports 0 and 70000 lie outside 1 to 65535, and two dots in a row make an empty
    // label.
    for (const char* bad :
         {"", "Kestrova.app", "https://kestrova.app", "kestrova..app", "-kestrova.app",
          "kestrova.app/", "kestrova.app:0", "kestrova.app:70000", "kes trova.app"})
        EXPECT_FALSE(valid_service_host(bad)) << bad;

    const std::string key =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjI0QzFCOTg0MTY5NzI4QwpSV1NNY21sQm1Cd"
        "E04cXlGbWFTK3FpUnRrVTdEazFFZ1dIVUFZSlc2TElZZ0FNNFpTYlFEMVR1aQo=";
    EXPECT_TRUE(valid_minisign_pubkey(key));
    std::string wrong_id = key;
    // Picking between two letters guarantees a real change whatever stood there, while the length
    // and the Base64 alphabet stay valid.
    wrong_id[60] = wrong_id[60] == 'A' ? 'B' : 'A';  // inside the comment's key id
    EXPECT_FALSE(valid_minisign_pubkey(wrong_id));
    // 148 is still a multiple of four, so a check for whole Base64 groups would not notice the
    // cut.
    EXPECT_FALSE(valid_minisign_pubkey(key.substr(0, 148)));
    EXPECT_FALSE(valid_minisign_pubkey(std::string(152, 'A')));
}

}  // namespace
