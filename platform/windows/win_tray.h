#pragma once

// A notification-area icon with Shell_NotifyIconW (version 4 callbacks), its
// menu shown with TrackPopupMenuEx. Owned by a hidden top-level window of its
// own: only top-level windows hear the shell's "TaskbarCreated" broadcast,
// after which the icon is put back.

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/backend.h"
#include "windows/win_backend.h"
#include "windows/win_handles.h"

namespace platform::windows_backend {

class TrayIcon {
public:
    struct Callbacks {
        // A picked item's id; a check item's mark is already flipped.
        std::function<void(const std::string& id)> on_select;
        std::function<void(const TrayIconEvent& event)> on_event;
    };

    static Result<std::unique_ptr<TrayIcon>> create(const TrayIconSpec& spec, Callbacks callbacks);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    Result<> set_checked(const std::string& id, bool checked);
    HWND window() const { return hwnd_.get(); }

private:
    TrayIcon() = default;
    static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT message(UINT message, WPARAM wparam, LPARAM lparam);
    // Adds the icon to the notification area; false when the shell refused.
    bool add();
    void show_menu(POINT at);

    std::string id_;
    std::wstring tooltip_;
    std::vector<MenuEntry> menu_;
    std::map<std::string, bool, std::less<>> checks_;
    bool menu_on_left_click_ = false;
    Callbacks callbacks_;
    IconHandle icon_;
    WindowHandle hwnd_;
    UINT taskbar_created_ = 0;
    bool added_ = false;
};

}  // namespace platform::windows_backend
