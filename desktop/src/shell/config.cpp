#include "shell/config.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <charconv>
#include <cstdlib>
#include <vector>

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

namespace {

// Test builds talk to a fixture whose port each test run picks, so that runs
// side by side never collide; the compiled-in port is the default. Release
// builds read nothing from the environment.
std::string resolve_service_host() {
    std::string host(build::kServiceHost);
    if constexpr (build::kTestBuild) {
        const char* text = std::getenv("KESTROVA_TEST_PORT");
        const std::string_view port = text ? text : "";
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (!port.empty() && error == std::errc{} && end == port.data() + port.size() &&
            value >= 1 && value <= 65535)
            host = host.substr(0, host.find(':')) + ":" + std::to_string(value);
    }
    return host;
}

}  // namespace

std::string_view service_host() {
    // Settled once, on first use at start-up; every address derives from it.
    static const std::string host = resolve_service_host();
    return host;
}

const std::string& home_origin() {
    static const std::string origin = "https://" + std::string(service_host());
    return origin;
}

std::string home_label() { return std::string(service_host()) + "/app"; }

std::string home_address() { return home_origin() + "/app"; }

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

// The local page names the home address. When a test run moves the service
// host to another port, a copy with the new address is served instead.
struct RehostedPage {
    std::vector<std::uint8_t> brotli;
    std::size_t size = 0;
    platform::LocalAsset asset[1];
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::span<const platform::LocalAsset> local_assets() {
    if constexpr (build::kTestBuild) {
        if (service_host() != build::kServiceHost) {
            static const RehostedPage rehosted = [] {
                RehostedPage out;
                std::string page(kestrova_local_index_html_size, '\0');
                std::size_t page_size = page.size();
                if (BrotliDecoderDecompress(kestrova_local_index_html_compressed_size,
                                            kestrova_local_index_html, &page_size,
                                            reinterpret_cast<std::uint8_t*>(page.data())) !=
                    BROTLI_DECODER_RESULT_SUCCESS)
                    return out;
                page = replace_all(std::move(page), build::kServiceHost, service_host());
                std::size_t packed = BrotliEncoderMaxCompressedSize(page.size());
                out.brotli.resize(packed);
                if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                           BROTLI_MODE_TEXT, page.size(),
                                           reinterpret_cast<const std::uint8_t*>(page.data()),
                                           &packed, out.brotli.data()))
                    return out;
                out.brotli.resize(packed);
                out.size = page.size();
                out.asset[0] = {kLocalAssets[0].path, kLocalAssets[0].mime, out.brotli, out.size};
                return out;
            }();
            if (rehosted.size) return rehosted.asset;
        }
    }
    return kLocalAssets;
}

}  // namespace

std::vector<std::string> command_origins(bool development) {
    std::vector<std::string> origins = {home_origin()};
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

    config.local_assets = local_assets();
    config.global_script_api = true;
    config.access = {local_content_grant()};
    // The program's own commands answer only the pages it was made for.
    config.command_origins = command_origins(build::kTestBuild || build::kDevelopmentBuild);

    // One program per user session, as its tray and folder watches assume.
    config.single_instance_window = std::string(kMainWindowLabel);

    config.tray_id = std::string(kTrayId);
    config.tray_tooltip = std::string(kTrayTooltip);
    config.default_icon = platform::RgbaIcon{
        kDefaultWindowIconSize,
        kDefaultWindowIconSize,
        {kDefaultWindowIconRgba, kDefaultWindowIconSize * kDefaultWindowIconSize * 4}};

    config.updater = updater_config();
    return config;
}

}  // namespace kestrova
