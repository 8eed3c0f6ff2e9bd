#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class Theme { System, Light, Dark };

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;  // an external address; empty means the local content
    bool create_at_startup = true;
    int width = 800;
    int height = 600;
    std::optional<int> min_width, min_height;
    std::optional<int> max_width, max_height;
    bool resizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    Theme theme = Theme::System;
    bool javascript = true;
};

// One file of the local content, stored Brotli-compressed.
struct LocalAsset {
    std::string_view path;  // "/index.html"
    std::string_view mime;
    std::span<const std::uint8_t> brotli;
    std::size_t size;  // decompressed size
};

// One grant of the access list: operations allowed to the listed windows,
// for local content only or for the listed remote origins.
struct Grant {
    std::vector<std::string> windows;
    bool local_content = true;
    std::vector<std::string> remote_origins;
    std::vector<std::string> operations;
};

struct RgbaIcon {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;  // straight alpha, row-major
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;

    std::vector<WindowConfig> windows;

    std::span<const LocalAsset> local_assets;

    bool global_script_api = true;
    std::vector<Grant> access;
    // Origins whose top-level documents may call the program's own commands.
    std::vector<std::string> command_origins;

    // One instance per user session: a later launch brings this window of
    // the running instance to the front and ends with code 0. Empty: every
    // launch runs on its own.
    std::string single_instance_window;

    std::string tray_id;
    std::string tray_tooltip;
    std::optional<RgbaIcon> default_icon;

    UpdaterConfig updater;
};

// The scheme and host under which the shell serves the local content.
inline constexpr std::string_view kLocalScheme = "kestrova";
inline constexpr std::string_view kLocalHost = "local";
inline constexpr std::string_view kLocalOrigin = "kestrova://local";

}  // namespace platform
