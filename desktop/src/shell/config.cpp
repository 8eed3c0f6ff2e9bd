#include "shell/config.h"

#include "build_config.h"
#include "shell/config_check.h"
#include "shell/default_icon.h"
#include "update/updater.h"

extern const std::uint8_t kestrova_local_index_html[];
extern const std::size_t kestrova_local_index_html_compressed_size;
extern const std::size_t kestrova_local_index_html_size;

namespace kestrova {

static_assert(check::valid_service_host(build::kServiceHost),
              "KESTROVA_SERVICE_HOST must be a lower-case host name, optionally with :port");

std::string_view service_host() { return build::kServiceHost; }

std::string home_label() { return std::string(service_host()) + "/app"; }

std::string home_address() { return "https://" + home_label(); }

std::string application_identifier(std::string_view host) {
    host = host.substr(0, host.find(':'));
    std::string id;
    while (!host.empty()) {
        const std::size_t dot = host.rfind('.');
        id += dot == std::string_view::npos ? host : host.substr(dot + 1);
        id += '.';
        host = dot == std::string_view::npos ? std::string_view{} : host.substr(0, dot);
    }
    return id + "desktop";
}

namespace {

platform::Grant local_content_grant() {
    platform::Grant grant;
    grant.windows = {std::string(kMainWindowLabel)};
    grant.local_content = true;
    grant.operations =
        std::vector<std::string>(kLocalContentGrants.begin(), kLocalContentGrants.end());
    return grant;
}

const platform::LocalAsset kLocalAssets[] = {
    {"/index.html",
     "text/html",
     {kestrova_local_index_html, kestrova_local_index_html_compressed_size},
     kestrova_local_index_html_size},
};

}  // namespace

std::vector<std::string> command_origins(bool development) {
    std::vector<std::string> origins = {"https://" + std::string(service_host())};
    // The development server is plain http on a well-known port: any local
    // process could serve it, so only builds made for development trust it.
    if (development) origins.emplace_back(kDevelopmentOrigin);
    return origins;
}

platform::AppConfig make_config() {
    platform::AppConfig config;
    config.product_name = std::string(kProductName);
    config.version = std::string(kVersion);
    config.identifier = application_identifier(service_host());

    platform::WindowConfig main;
    main.label = std::string(kMainWindowLabel);
    main.title = std::string(kProductName);
    main.url = home_address();
    main.width = 1280;
    main.height = 840;
    main.min_width = 900;
    main.min_height = 600;
    main.theme = platform::Theme::Dark;
    config.windows = {main};

    config.local_assets = kLocalAssets;
    config.global_script_api = true;
    config.access = {local_content_grant()};
    // The program's own commands answer only the pages it was made for.
    config.command_origins = command_origins(build::kTestBuild || build::kDevelopmentBuild);

    config.tray_id = std::string(kTrayId);
    config.tray_tooltip = std::string(kTrayTooltip);
    config.default_icon = platform::RgbaIcon{
        kDefaultWindowIconSize,
        kDefaultWindowIconSize,
        {kDefaultWindowIconRgba, kDefaultWindowIconSize * kDefaultWindowIconSize * 4}};

    config.updater = updater_config();

    if constexpr (build::kTestBuild) {
        const std::string host(service_host().substr(0, service_host().find(':')));
        const std::string pem(build::kFixtureCertificate);
        config.pinned_certificates = {{host, pem}};
        // A second loopback name for pages of another origin.
        if (host != "127.0.0.1") config.pinned_certificates.push_back({"127.0.0.1", pem});
        config.test_hook = true;
    }
    return config;
}

}  // namespace kestrova
