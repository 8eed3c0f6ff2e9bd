#pragma once

// Notification-area icon for Linux desktops, with two backends behind one interface:
//
// - a status-notifier item on the session bus, with its menu exported over dbusmenu, for
//   panels that host such items (a org.kde.StatusNotifierWatcher owns its name);
// - an XEmbed icon (GtkStatusIcon) for panels and tray hosts that only embed X11 windows.
//
// Everything here runs on the GTK main thread; callbacks are delivered from its main loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/result.h"

namespace platform::linux_backend {

// Straight (not premultiplied) RGBA, 4 bytes a pixel, rows top to bottom, no padding.
struct TrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

struct TrayMenuEntry {
    enum class Kind { item, check, separator, submenu };

    Kind kind = Kind::item;
    std::string id;     // reported on selection; unused for separators and submenus
    std::string label;  // shown as is: no mnemonic underscores
    bool enabled = true;
    bool checked = false;                 // initial mark of a check item
    std::vector<TrayMenuEntry> children;  // entries of a submenu

    static TrayMenuEntry item(std::string id, std::string label, bool enabled = true);
    static TrayMenuEntry check(std::string id, std::string label, bool checked,
                               bool enabled = true);
    static TrayMenuEntry separator();
    static TrayMenuEntry submenu(std::string label, std::vector<TrayMenuEntry> children);
};

struct TrayOptions {
    std::string id;
    // What hosts that list their items call this one (status-notifier items only).
    std::string title;
    std::string tooltip;
    TrayImage image;
    std::vector<TrayMenuEntry> menu;
    // A picked item's id. A check item's mark has already been flipped when this runs; the
    // receiver may set it to what is really the case with Tray::set_checked.
    std::function<void(const std::string& id)> on_select;
    // Clicks and double clicks, as the program's tray listeners get them.
    std::function<void(const TrayIconEvent& event)> on_icon_event;
    // Called once, from the main loop, when the icon is up or with why no backend could put it
    // up. For a backend asked for by name it is called before create_tray returns, and only
    // when that succeeds.
    std::function<void(Result<>)> on_started;
};

enum class TrayBackend { automatic, status_notifier, xembed };

inline constexpr unsigned kTrayChoiceTimeoutMs = 2000;

class Tray {
public:
    virtual ~Tray() = default;
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Shows `checked` as the mark of check item `id`. Hosts see the change; no selection is
    // reported for it. Fails for ids that are not check items.
    virtual Result<> set_checked(const std::string& id, bool checked) = 0;

protected:
    Tray() = default;
};

// `automatic` picks the status-notifier item when a watcher is present and XEmbed otherwise. The
// session bus is asked without blocking: until it answers (or for at most kTrayChoiceTimeoutMs)
// the tray keeps its options, marks included, and shows nothing; a bus that does not answer in
// time counts as one without a watcher. Must be called on the GTK main thread after gtk_init.
// The image must be width*height*4 bytes.
Result<std::unique_ptr<Tray>> create_tray(TrayOptions options,
                                          TrayBackend backend = TrayBackend::automatic);

}  // namespace platform::linux_backend
