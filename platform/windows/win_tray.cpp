/*
 * Puts an icon in the notification area and turns what the shell says about it into callbacks. The
 * window is created before the icon is added, because the shell is given the window's handle and
 * sends its messages there; proc() then finds the object through the window's user data and
 * message() sorts what arrived. The menu is built anew whenever it opens, with its marks taken
 * from checks_, which both picks and set_checked() change.
 */
#include "windows/win_tray.h"

#include <shellapi.h>
#include <windowsx.h>

#include <cstdio>

#include "windows/win_text.h"

namespace platform::windows_backend {

namespace {

constexpr const wchar_t* kTrayClass = L"KestrovaTray";
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kIconId = 1;

// Gathers the check items of the menu and its submenus into one map, so ids share one namespace
// across levels: of two check items with the same id, the one met last sets the starting mark.
void collect_checks(const std::vector<MenuEntry>& entries,
                    std::map<std::string, bool, std::less<>>& out) {
    for (const MenuEntry& entry : entries) {
        if (const auto* check = std::get_if<CheckMenuItem>(&entry)) {
            out[check->id] = check->checked;
        } else if (const auto* nested = std::get_if<std::shared_ptr<const Submenu>>(&entry)) {
            if (*nested) collect_checks((*nested)->items, out);
        }
    }
}

TrayIconEvent event_at(TrayIconEvent::Kind kind, MouseButton button, bool down, POINT at) {
    TrayIconEvent event;
    event.kind = kind;
    event.button = button;
    event.down = down;
    event.x = at.x;
    event.y = at.y;
    return event;
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const TrayIconSpec& spec, Callbacks callbacks) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &TrayIcon::proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = kTrayClass;
    // A second icon finds the class registered already, which counts as success.
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return os_error("tray icon \"" + spec.id + "\": cannot register its window class",
                        GetLastError());

    std::unique_ptr<TrayIcon> tray(new TrayIcon());
    tray->id_ = spec.id;
    tray->tooltip_ = widen(spec.tooltip);
    tray->menu_ = spec.menu;
    collect_checks(spec.menu, tray->checks_);
    tray->menu_on_left_click_ = spec.menu_on_left_click;
    tray->callbacks_ = std::move(callbacks);
    tray->icon_ = make_icon(spec.image, GetSystemMetrics(SM_CXSMICON));
    if (!tray->icon_)
        return make_error(ErrorCode::InvalidArguments,
                          "tray icon \"" + spec.id + "\": the image is not " +
                              std::to_string(spec.image.width) + "x" +
                              std::to_string(spec.image.height) + " RGBA pixels");
    // Hidden, and kept off the task bar.
    tray->hwnd_.reset(CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, L"", WS_POPUP, 0, 0, 0, 0,
                                      nullptr, nullptr, instance, nullptr));
    if (!tray->hwnd_)
        return os_error("tray icon \"" + spec.id + "\": cannot create its window", GetLastError());
    // Messages sent during creation found no pointer and went to DefWindowProcW; from here on they
    // reach message(). Moving the unique_ptr later does not move the object, so the address stays
    // good.
    SetWindowLongPtrW(tray->hwnd_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tray.get()));
    tray->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // An elevated program would otherwise not hear it from a shell that is not.
    ChangeWindowMessageFilterEx(tray->hwnd_.get(), tray->taskbar_created_, MSGFLT_ALLOW, nullptr);
    if (!tray->add()) {
        // Started before the shell (at login, say): the icon comes when the
        // shell announces itself.
        std::fprintf(stderr,
                     "tray icon \"%s\": the notification area is not there yet; the icon "
                     "follows when it is\n",
                     spec.id.c_str());
    }
    return tray;
}

TrayIcon::~TrayIcon() {
    if (!hwnd_) return;
    // Messages that still reach the window from here on go to DefWindowProcW, not to an object
    // being taken apart.
    SetWindowLongPtrW(hwnd_.get(), GWLP_USERDATA, 0);
    if (added_) {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = hwnd_.get();
        data.uID = kIconId;
        Shell_NotifyIconW(NIM_DELETE, &data);
    }
}

bool TrayIcon::add() {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = hwnd_.get();
    data.uID = kIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = icon_.get();
    // copy() writes no terminator; the zeroed structure supplies it, and one unit is kept free for
    // that. A longer tooltip is cut without an error.
    tooltip_.copy(data.szTip, std::size(data.szTip) - 1);
    // A shell that announces itself twice may still hold the icon.
    if (!Shell_NotifyIconW(NIM_ADD, &data) && !Shell_NotifyIconW(NIM_MODIFY, &data)) return false;
    // Version 4: the event in the low word, the point in wParam, and a
    // WM_CONTEXTMENU of its own for the menu.
    data.uVersion = NOTIFYICON_VERSION_4;
    // The shell forgets the version with the icon, so this follows every add; message() reads its
    // parameters in the version 4 layout.
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    added_ = true;
    return true;
}

LRESULT CALLBACK TrayIcon::proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* tray = reinterpret_cast<TrayIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!tray) return DefWindowProcW(hwnd, message, wparam, lparam);
    return tray->message(message, wparam, lparam);
}

LRESULT TrayIcon::message(UINT message, WPARAM wparam, LPARAM lparam) {
    // taskbar_created_ is 0 when registering the message failed. Without the second test WM_NULL,
    // which is 0 as well and which show_menu() posts, would then pass for a restart of the shell.
    if (message == taskbar_created_ && taskbar_created_ != 0) {
        // The shell started again, without the icons it had.
        added_ = false;
        add();
        return 0;
    }
    if (message != kTrayMessage) return DefWindowProcW(hwnd_.get(), message, wparam, lparam);
    // These macros keep the sign: on a monitor to the left of the primary one, or above it, screen
    // coordinates are negative.
    const POINT at{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
    const auto report = [&](TrayIconEvent::Kind kind, MouseButton button, bool down) {
        if (callbacks_.on_event) callbacks_.on_event(event_at(kind, button, down, at));
    };
    using Kind = TrayIconEvent::Kind;
    switch (LOWORD(lparam)) {
        case WM_LBUTTONDOWN: report(Kind::Click, MouseButton::Left, true); break;
        case WM_LBUTTONUP: report(Kind::Click, MouseButton::Left, false); break;
        case WM_RBUTTONDOWN: report(Kind::Click, MouseButton::Right, true); break;
        case WM_RBUTTONUP: report(Kind::Click, MouseButton::Right, false); break;
        case WM_MBUTTONDOWN: report(Kind::Click, MouseButton::Middle, true); break;
        case WM_MBUTTONUP: report(Kind::Click, MouseButton::Middle, false); break;
        // Only these are double clicks: NIN_SELECT comes for each click of
        // one as well.
        case WM_LBUTTONDBLCLK: report(Kind::DoubleClick, MouseButton::Left, true); break;
        case WM_RBUTTONDBLCLK: report(Kind::DoubleClick, MouseButton::Right, true); break;
        case WM_MBUTTONDBLCLK: report(Kind::DoubleClick, MouseButton::Middle, true); break;
        // A move has no button; Left and false only fill the fields.
        case WM_MOUSEMOVE: report(Kind::Move, MouseButton::Left, false); break;
        case WM_CONTEXTMENU: show_menu(at); break;
        case NIN_SELECT:
        case NIN_KEYSELECT:
            if (menu_on_left_click_) show_menu(at);
            break;
    }
    return 0;
}

// Blocks in TrackPopupMenuEx until the user picks or dismisses. Messages are dispatched meanwhile,
// so other code of this thread can run; a mark changed then shows the next time the menu opens.
void TrayIcon::show_menu(POINT at) {
    MenuHandle menu(CreatePopupMenu());
    // Numbering starts at 1 because TrackPopupMenuEx returns 0 when nothing was picked.
    CommandIds ids(1);
    append_menu_entries(menu.get(), menu_, ids, nullptr);
    ids.for_each([&](UINT command, const CommandIds::Entry& entry) {
        if (!entry.check) return;
        const auto mark = checks_.find(entry.id);
        const bool checked = mark != checks_.end() && mark->second;
        ::CheckMenuItem(menu.get(), command, MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
    });
    // The menu closes on a click elsewhere only when its owner is the
    // foreground window; the WM_NULL afterwards lets the shell see it close.
    SetForegroundWindow(hwnd_.get());
    UINT flags = TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY;
    flags |= GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    // Away from the screen's edge the icon sits at: upwards from a task bar
    // at the bottom, downwards from one at the top.
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromPoint(at, MONITOR_DEFAULTTONEAREST), &monitor);
    // With a work area from 0 to 1040 the middle is 520, so an icon at y 1060 gets its menu above
    // the point.
    flags |=
        at.y > (monitor.rcWork.top + monitor.rcWork.bottom) / 2 ? TPM_BOTTOMALIGN : TPM_TOPALIGN;
    const UINT command = TrackPopupMenuEx(menu.get(), flags, at.x, at.y, hwnd_.get(), nullptr);
    PostMessageW(hwnd_.get(), WM_NULL, 0, 0);
    const CommandIds::Entry* entry = command ? ids.find(command) : nullptr;
    if (!entry) return;
    const std::string id = entry->id;
    // Flipped before on_select runs, so a callback that calls set_checked() has the last word.
    if (entry->check) checks_[id] = !checks_[id];
    if (callbacks_.on_select) callbacks_.on_select(id);
}

// Only records the mark, for show_menu() to read at its next opening. An id that collect_checks()
// did not find is refused, not added.
Result<> TrayIcon::set_checked(const std::string& id, bool checked) {
    const auto mark = checks_.find(id);
    if (mark == checks_.end())
        return make_error(ErrorCode::NotFound,
                          "tray icon \"" + id_ + "\" has no check item \"" + id + "\"");
    mark->second = checked;
    return {};
}

}  // namespace platform::windows_backend
