#include "windows/win_backend.h"

#include <dwmapi.h>
#include <objbase.h>
#include <shellscalingapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "windows/win_text.h"
#include "windows/win_tray.h"
#include "windows/win_webview.h"

#ifdef KESTROVA_TEST_BUILD
#include "platform/test_settings.h"
#endif

namespace platform {

Result<App> Builder::build(AppConfig config) && {
    if (auto valid = Runtime::check(config, *this); !valid) return valid.error();
    auto backend = std::make_shared<windows_backend::WinBackend>(std::move(config), *this);
    if (auto ready = backend->init(); !ready) return ready.error();
    return App(std::move(backend));
}

}  // namespace platform

namespace platform::windows_backend {

namespace {

constexpr const wchar_t* kWindowClass = L"KestrovaWindow";
constexpr const wchar_t* kWakeClass = L"KestrovaWake";
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;

// While a modal loop (a menu, a dialog, moving or sizing a window) has the
// thread, lanes that stopped at their budget go on from this timer: timers
// come after input and painting.
constexpr UINT_PTR kMoreTimer = 1;
// Ends the bridge lane's rest (Runtime::flush_bridge_lane).
constexpr UINT_PTR kBridgeRestTimer = 2;

constexpr auto kDrainBudget = std::chrono::microseconds(4000);

// Where the system's light or dark preference for programs is kept.
constexpr const wchar_t* kPersonalizeKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

bool system_prefers_dark() {
    DWORD light = 1;
    DWORD size = sizeof(light);
    if (RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, L"AppsUseLightTheme", RRF_RT_REG_DWORD,
                     nullptr, &light, &size) != ERROR_SUCCESS)
        return false;
    return light == 0;
}

// Per-monitor awareness (v2 where the system has it): windows are sized in
// each monitor's own pixels, and the system does not stretch them.
void become_dpi_aware() {
    if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
    if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) return;
    SetProcessDPIAware();
}

UINT dpi_of(HWND hwnd) {
    const UINT dpi = hwnd ? GetDpiForWindow(hwnd) : 0;
    return dpi ? dpi : GetDpiForSystem();
}

int scaled(int pixels, UINT dpi) { return MulDiv(pixels, static_cast<int>(dpi), 96); }

double scale_of(UINT dpi) { return dpi / 96.0; }

// The outer size of a window whose client area, menu bar included, is
// `width` x `height` at 96 dpi. The menu bar belongs to the size, as the
// other backends count it.
SIZE outer_size(HWND hwnd, int width, int height, UINT dpi) {
    RECT rect{0, 0, scaled(width, dpi), scaled(height, dpi)};
    const DWORD style =
        hwnd ? static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)) : kWindowStyle;
    const DWORD ex_style = hwnd ? static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)) : 0;
    AdjustWindowRectExForDpi(&rect, style, FALSE, ex_style, dpi);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

Rect rect_of(const RECT& r) { return {{r.left, r.top}, {r.right - r.left, r.bottom - r.top}}; }

std::optional<MonitorInfo> monitor_info(HMONITOR monitor) {
    MONITORINFOEXW info{};
    info.cbSize = sizeof(info);
    if (!monitor || !GetMonitorInfoW(monitor, &info)) return std::nullopt;
    UINT dpi_x = 96, dpi_y = 96;
    if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) dpi_x = 96;
    return MonitorInfo{narrow(info.szDevice), rect_of(info.rcMonitor), scale_of(dpi_x)};
}

}  // namespace

// ---- window procedures ------------------------------------------------------------

struct WindowProcs {
    static LRESULT CALLBACK window(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            // The native window rides in with the creation parameters, so
            // that the messages sent while it is being created find it.
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            auto* native = static_cast<NativeWindow*>(create->lpCreateParams);
            native->hwnd.reset(hwnd);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(native));
        }
        auto* native = reinterpret_cast<NativeWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!native) return DefWindowProcW(hwnd, message, wparam, lparam);
        return native->backend->window_message(*native, message, wparam, lparam);
    }

    static LRESULT CALLBACK wake(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* backend = reinterpret_cast<WinBackend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!backend) return DefWindowProcW(hwnd, message, wparam, lparam);
        switch (message) {
            case WinBackend::kWakeMessage:
                // Only a modal loop dispatches this; the run loop takes it
                // before dispatching.
                backend->wake_posted_ = false;
                backend->run_lanes_from_modal_loop();
                return 0;
            case WM_TIMER:
                if (auto timer = backend->timers_.find(wparam); timer != backend->timers_.end()) {
                    KillTimer(hwnd, wparam);
                    const std::function<void()> task = std::move(timer->second);
                    backend->timers_.erase(timer);
                    if (!backend->quitting_) task();
                    return 0;
                }
                if (wparam == kBridgeRestTimer) KillTimer(hwnd, kBridgeRestTimer);
                if (wparam == kMoreTimer || wparam == kBridgeRestTimer)
                    backend->run_lanes_from_modal_loop();
                return 0;
            case WinBackend::kReadyMessage:
                if (auto ready = std::exchange(backend->ready_, nullptr)) ready();
                return 0;
            case WinBackend::kQuitMessage:
                // Also ends any modal loop (menu, dialog) the thread is in.
                PostQuitMessage(0);
                return 0;
            case WinBackend::kDialogMessage: backend->open_folder_dialog(); return 0;
            case WinBackend::kActivateMessage: backend->activation_requested({}); return 0;
        }
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
};

LRESULT WinBackend::window_message(NativeWindow& window, UINT message, WPARAM wparam,
                                   LPARAM lparam) {
    HWND hwnd = window.hwnd.get();
    switch (message) {
        case WM_CLOSE: {
            WindowEvent event(WindowEventKind::CloseRequested);
            if (dispatch_window_event(window.label, event) || !window.closable) return 0;
            DestroyWindow(hwnd);
            return 0;
        }
        case WM_NCDESTROY: {
            // The window is gone; its handle must not be destroyed again.
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            (void)window.hwnd.release();
            window_destroyed(window);
            return DefWindowProcW(hwnd, message, wparam, lparam);
        }
        case WM_ACTIVATE: {
            WindowEvent event(LOWORD(wparam) == WA_INACTIVE ? WindowEventKind::Unfocused
                                                            : WindowEventKind::Focused);
            dispatch_window_event(window.label, event);
            break;
        }
        case WM_SIZE: {
            fit_web_view(window);
            WindowEvent event(WindowEventKind::Resized);
            dispatch_window_event(window.label, event);
            break;
        }
        case WM_MOVE: {
            // The page's pop-ups (menus, pickers) open where the window is now.
            if (window.web && window.web->controller)
                window.web->controller.get()->NotifyParentWindowPositionChanged();
            WindowEvent event(WindowEventKind::Moved);
            dispatch_window_event(window.label, event);
            break;
        }
        case WM_SHOWWINDOW:
            if (window.web && window.web->controller)
                window.web->controller.get()->put_IsVisible(wparam ? TRUE : FALSE);
            break;
        case WM_SETFOCUS:
            // The keyboard goes on to the page.
            if (window.web && window.web->controller)
                window.web->controller.get()->MoveFocus(
                    COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            break;
        case WM_QUERYENDSESSION:
            // Nothing here keeps a session from ending.
            return TRUE;
        case WM_ENDSESSION:
            // The process may be ended any moment after this returns.
            if (wparam) end_session();
            return 0;
        case WM_GETMINMAXINFO: {
            auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
            const UINT dpi = dpi_of(hwnd);
            if (window.min_width || window.min_height) {
                const SIZE min = outer_size(hwnd, window.min_width.value_or(0),
                                            window.min_height.value_or(0), dpi);
                if (window.min_width) limits->ptMinTrackSize.x = min.cx;
                if (window.min_height) limits->ptMinTrackSize.y = min.cy;
            }
            if (window.max_width || window.max_height) {
                const SIZE max = outer_size(hwnd, window.max_width.value_or(0),
                                            window.max_height.value_or(0), dpi);
                if (window.max_width) limits->ptMaxTrackSize.x = max.cx;
                if (window.max_height) limits->ptMaxTrackSize.y = max.cy;
            }
            return 0;
        }
        case WM_DPICHANGED: {
            // The system's suggestion keeps the window where the user moved it.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SETTINGCHANGE:
            // The user switched between light and dark.
            if (lparam &&
                std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == L"ImmersiveColorSet")
                apply_theme(window);
            break;
        case WM_ERASEBKGND:
            if (window.dark && dark_brush_) {
                RECT area;
                GetClientRect(hwnd, &area);
                FillRect(reinterpret_cast<HDC>(wparam), &area,
                         static_cast<HBRUSH>(dark_brush_.get()));
                return 1;
            }
            break;
        case WM_COMMAND:
            // From the menu bar (0) or an accelerator (1), not from a control.
            if (lparam == 0 && HIWORD(wparam) <= 1) {
                const CommandIds::Entry* entry = app_commands_.find(LOWORD(wparam));
                if (!entry) break;
                if (entry->check) {
                    HMENU bar = GetMenu(hwnd);
                    const bool checked =
                        GetMenuState(bar, LOWORD(wparam), MF_BYCOMMAND) & MF_CHECKED;
                    ::CheckMenuItem(bar, LOWORD(wparam),
                                    MF_BYCOMMAND | (checked ? MF_UNCHECKED : MF_CHECKED));
                }
                // A listener may replace the menu, and the ids with it.
                const std::string id = entry->id;
                dispatch_menu_event(id);
                return 0;
            }
            break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// ---- set-up ---------------------------------------------------------------------

WinBackend::WinBackend(AppConfig config, const Builder& builder)
    : Runtime(std::move(config), builder) {}

WinBackend::~WinBackend() {
    trays_.clear();
    // The web views first, while their windows and the loader are there.
    for (auto& [label, window] : windows_) close_web_view(*window);
    web_.reset();
    // Closed without telling anyone: the run is over.
    for (auto& [label, window] : windows_) {
        if (!window->hwnd) continue;
        SetWindowLongPtrW(window->hwnd.get(), GWLP_USERDATA, 0);
        window->hwnd.reset();
    }
    windows_.clear();
    if (wake_) SetWindowLongPtrW(wake_.get(), GWLP_USERDATA, 0);
    wake_.reset();
    if (com_ready_) CoUninitialize();
}

#ifdef KESTROVA_TEST_BUILD
namespace {

// Test builds are given the fixture's certificates; one that cannot be read
// stops the build, saying which and why. Nothing hands them to the web view:
// the tests' stand-in for it makes no connection.
Result<> check_pinned_certificates() {
    for (const PinnedCertificate& pin : test_settings().pinned_certificates) {
        const auto invalid = [&pin](const std::string& why) {
            return make_error(ErrorCode::InvalidArguments,
                              "pinned certificate for " + pin.host + " is invalid: " + why);
        };
        DWORD size = 0;
        if (!CryptStringToBinaryA(pin.pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                  nullptr, nullptr) ||
            size == 0)
            return invalid("not a PEM certificate");
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(pin.pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size,
                                  nullptr, nullptr))
            return invalid("not a PEM certificate");
        PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
        if (!cert) return invalid(error_text(GetLastError()));
        CertFreeCertificateContext(cert);
    }
    return {};
}

}  // namespace
#endif

Result<> WinBackend::init() {
#ifdef KESTROVA_TEST_BUILD
    if (auto pinned = check_pinned_certificates(); !pinned) return pinned.error();
#endif
    // First: the claim costs a few kernel calls, and a launch whose instance
    // runs elsewhere starts nothing else.
    std::string scope;
#ifdef KESTROVA_TEST_BUILD
    scope = test_settings().instance_scope;
#endif
    claim_instance(scope);
    become_dpi_aware();
    // The dialogs and, later, the web view are COM objects that live on this
    // (the UI) thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) return os_error("cannot start COM on the UI thread", com);
    com_ready_ = true;

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = &WindowProcs::window;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return os_error("cannot register the window class", GetLastError());

    WNDCLASSEXW wake_class{};
    wake_class.cbSize = sizeof(wake_class);
    wake_class.lpfnWndProc = &WindowProcs::wake;
    wake_class.hInstance = instance;
    wake_class.lpszClassName = kWakeClass;
    if (!RegisterClassExW(&wake_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return os_error("cannot register the wake window class", GetLastError());
    wake_.reset(CreateWindowExW(0, kWakeClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                                nullptr));
    if (!wake_) return os_error("cannot create the wake window", GetLastError());
    SetWindowLongPtrW(wake_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // Named only now that it answers: later launches look for it by name.
    if (instance_claim_ == InstanceClaim::Ours) SetWindowTextW(wake_.get(), instance_name_.c_str());
    // Start-up ends this launch before any window; no web view for it.
    if (instance_claim_ == InstanceClaim::Elsewhere) return {};

    const AppConfig& cfg = config();
    dark_override_ = std::any_of(cfg.windows.begin(), cfg.windows.end(),
                                 [](const WindowConfig& w) { return w.theme == Theme::Dark; });
    dark_brush_.reset(CreateSolidBrush(RGB(0x20, 0x20, 0x20)));
    if (cfg.default_icon) {
        const RgbaIcon& icon = *cfg.default_icon;
        if (icon.width <= 0 || icon.height <= 0 ||
            icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
            return make_error(ErrorCode::InvalidArguments,
                              "default window icon has the wrong size");
        big_icon_ = make_icon(icon, GetSystemMetrics(SM_CXICON));
        small_icon_ = make_icon(icon, GetSystemMetrics(SM_CXSMICON));
    }
    if (auto services = init_services(); !services) return services.error();
    return start_web_view();
}

// ---- one instance per session -----------------------------------------------------

namespace {

// How long a later launch looks for the running instance's wake window: it
// is named a moment after that instance took the mutex.
constexpr auto kFindInstanceFor = std::chrono::seconds(10);
constexpr auto kFindInstanceEvery = std::chrono::milliseconds(20);
// A running instance answers at once; one that does not within this has hung.
constexpr UINT kActivateTimeoutMs = 10000;

// The wake window of the instance named `name`, in another process than
// this one.
HWND find_instance(const std::wstring& name) {
    HWND found = nullptr;
    while ((found = FindWindowExW(HWND_MESSAGE, found, kWakeClass, name.c_str()))) {
        DWORD process = 0;
        GetWindowThreadProcessId(found, &process);
        if (process && process != GetCurrentProcessId()) return found;
    }
    return nullptr;
}

}  // namespace

void WinBackend::begin_instance_claim(const InstanceNames& names) {
    instance_name_ = widen(names.mutex_name);
    const auto until = std::chrono::steady_clock::now() + kFindInstanceFor;
    HWND running = nullptr;
    while (true) {
        instance_mutex_.reset(CreateMutexW(nullptr, FALSE, instance_name_.c_str()));
        const DWORD error = GetLastError();
        if (!instance_mutex_) {
            // Not fatal: the program runs as it would without the check.
            std::fprintf(stderr, "cannot tell whether Kestrova runs already: %s\n",
                         error_text(error).c_str());
            return;
        }
        // Also when the instance this launch was looking for has ended since.
        if (error != ERROR_ALREADY_EXISTS) {
            instance_claim_ = InstanceClaim::Ours;
            return;
        }
        instance_mutex_.reset();
        instance_claim_ = InstanceClaim::Elsewhere;
        // The running instance's wake window bears the mutex's name.
        if ((running = find_instance(instance_name_))) break;
        if (std::chrono::steady_clock::now() >= until) {
            std::fprintf(stderr, "Kestrova runs already but could not be found\n");
            return;
        }
        Sleep(static_cast<DWORD>(kFindInstanceEvery.count()));
    }
    // Its process gets the right to come to the foreground, which this launch
    // (started by the user's latest input) has and passes on.
    DWORD process = 0;
    GetWindowThreadProcessId(running, &process);
    AllowSetForegroundWindow(process);
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(running, kActivateMessage, 0, 0, SMTO_ABORTIFHUNG, kActivateTimeoutMs,
                             &answer))
        std::fprintf(stderr, "Kestrova runs already but did not come to the front: %s\n",
                     error_text(GetLastError()).c_str());
}

// ---- hand-over and loop ---------------------------------------------------------

void WinBackend::wake_hand_over() {
    // One wake-up in the queue at a time: a burst of hand-overs from many
    // threads costs one message, not one per task.
    if (wake_posted_.exchange(true)) return;
    if (!PostMessageW(wake_.get(), kWakeMessage, 0, 0)) wake_posted_ = false;
}

void WinBackend::quit_loop(int) {
    // Any thread, before or during the loop: the message waits in the queue
    // until the loop takes it.
    quitting_ = true;
    PostMessageW(wake_.get(), kQuitMessage, 0, 0);
}

void WinBackend::run_lanes() {
    // A lane's task that runs a modal loop (none should) would otherwise run
    // the lanes again inside itself, out of order.
    if (draining_) {
        more_work_ = true;
        return;
    }
    draining_ = true;
    // The hand-over first: dialogs, window requests and exit never wait
    // behind page messages, however many are queued.
    // Requests waiting out the bridge lane's rest wait for its timer, not for
    // the next turn of the loop.
    const LaneTurn turn = run_lane_turn(kDrainBudget);
    if (turn.rest.count() > 0)
        SetTimer(wake_.get(), kBridgeRestTimer, static_cast<UINT>(turn.rest.count()), nullptr);
    draining_ = false;
    more_work_ = turn.again;
    if (!more_work_) KillTimer(wake_.get(), kMoreTimer);
}

void WinBackend::run_lanes_from_modal_loop() {
    run_lanes();
    if (more_work_) SetTimer(wake_.get(), kMoreTimer, USER_TIMER_MINIMUM, nullptr);
}

bool WinBackend::translate_shortcut(MSG& msg) {
    if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN) return false;
    HWND root = GetAncestor(msg.hwnd, GA_ROOT);
    NativeWindow* window = root ? find(root) : nullptr;
    if (!window || !window->shortcuts) return false;
    return TranslateAcceleratorW(root, window->shortcuts.get(), &msg) != 0;
}

void WinBackend::run_loop(std::function<void()> ready) {
    ready_ = std::move(ready);
    PostMessageW(wake_.get(), kReadyMessage, 0, 0);
    MSG msg;
    while (true) {
        // Lanes that stopped at their budget go on once everything queued
        // (input and painting included) has been handled.
        if (more_work_ && !PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
            run_lanes();
            continue;
        }
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        if (msg.hwnd == wake_.get() && msg.message == kWakeMessage) {
            wake_posted_ = false;
            run_lanes();
            continue;
        }
        if (translate_shortcut(msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    KillTimer(wake_.get(), kMoreTimer);
    KillTimer(wake_.get(), kBridgeRestTimer);
    for (const auto& timer : timers_) KillTimer(wake_.get(), timer.first);
    timers_.clear();
}

void WinBackend::run_after(std::chrono::milliseconds delay, std::function<void()> task) {
    expect_ui_thread("run_after");
    const UINT_PTR id = next_timer_++;
    const auto ms = static_cast<UINT>(std::clamp<std::int64_t>(delay.count(), USER_TIMER_MINIMUM,
                                                               std::numeric_limits<UINT>::max()));
    if (SetTimer(wake_.get(), id, ms, nullptr)) timers_.emplace(id, std::move(task));
}

// ---- windows -------------------------------------------------------------------

NativeWindow* WinBackend::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

NativeWindow* WinBackend::find(HWND hwnd) {
    for (auto& [label, window] : windows_)
        if (window->hwnd.get() == hwnd) return window.get();
    return nullptr;
}

void WinBackend::apply_theme(NativeWindow& window) {
    window.dark = dark_override_ || system_prefers_dark();
    const BOOL dark = window.dark;
    // Attribute 20 since Windows 10 20H1, 19 before it; older systems have
    // neither, and keep their light title bar.
    HWND hwnd = window.hwnd.get();
    if (FAILED(DwmSetWindowAttribute(hwnd, 20, &dark, sizeof(dark))))
        (void)DwmSetWindowAttribute(hwnd, 19, &dark, sizeof(dark));
    InvalidateRect(hwnd, nullptr, TRUE);
    apply_web_view_theme(window);
}

Result<> WinBackend::create_window(const WindowConfig& cfg) {
    expect_ui_thread("create_window");
    if (find(cfg.label))
        return make_error(ErrorCode::InvalidArguments,
                          "a window labelled " + cfg.label + " already exists");
    auto native = std::make_unique<NativeWindow>();
    native->backend = this;
    native->label = cfg.label;
    native->min_width = cfg.min_width;
    native->min_height = cfg.min_height;
    native->max_width = cfg.max_width;
    native->max_height = cfg.max_height;
    native->closable = cfg.closable;

    DWORD style = kWindowStyle;
    if (!cfg.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    if (!cfg.decorations) style = WS_POPUP | (cfg.resizable ? WS_THICKFRAME : 0);
    DWORD ex_style = 0;
    if (cfg.always_on_top) ex_style |= WS_EX_TOPMOST;
    if (cfg.skip_taskbar) ex_style |= WS_EX_TOOLWINDOW;
    if (!cfg.focusable) ex_style |= WS_EX_NOACTIVATE;

    const SIZE size = outer_size(nullptr, cfg.width, cfg.height, GetDpiForSystem());
    HWND hwnd = CreateWindowExW(ex_style, kWindowClass, widen(cfg.title).c_str(), style,
                                CW_USEDEFAULT, CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr,
                                GetModuleHandleW(nullptr), native.get());
    if (!hwnd) return os_error("cannot create window " + cfg.label, GetLastError());
    // Placed on a monitor whose scale differs from the system's: sized again
    // in that monitor's pixels.
    const SIZE fitted = outer_size(hwnd, cfg.width, cfg.height, dpi_of(hwnd));
    if (fitted.cx != size.cx || fitted.cy != size.cy)
        SetWindowPos(hwnd, nullptr, 0, 0, fitted.cx, fitted.cy,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (!cfg.closable)
        EnableMenuItem(GetSystemMenu(hwnd, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    if (big_icon_)
        SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon_.get()));
    if (small_icon_)
        SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon_.get()));
    apply_theme(*native);

    NativeWindow& ref = *native;
    windows_.emplace(cfg.label, std::move(native));
    window_added(cfg.label);
    // Evaluations wait for its first document.
    create_web_view(ref);
    if (app_menu()) install_menu_bar(ref, *app_menu());
    if (cfg.visible) {
        int show = cfg.focus ? SW_SHOW : SW_SHOWNOACTIVATE;
        if (cfg.maximized) show = SW_SHOWMAXIMIZED;
        ShowWindow(hwnd, show);
        UpdateWindow(hwnd);
    }
    if (cfg.fullscreen) {
        // No frame, over the whole monitor, task bar included.
        MONITORINFO monitor{};
        monitor.cbSize = sizeof(monitor);
        GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
        SetWindowLongPtrW(hwnd, GWL_STYLE,
                          (style & ~static_cast<DWORD>(WS_OVERLAPPEDWINDOW)) | WS_POPUP);
        const RECT& area = monitor.rcMonitor;
        SetWindowPos(hwnd, HWND_TOP, area.left, area.top, area.right - area.left,
                     area.bottom - area.top, SWP_FRAMECHANGED | SWP_NOACTIVATE);
        ref.fullscreen = true;
    }
    return {};
}

void WinBackend::window_destroyed(NativeWindow& window) {
    auto it = windows_.find(window.label);
    if (it == windows_.end()) return;
    // Out of the table first, so that nothing the listeners do finds it.
    std::unique_ptr<NativeWindow> gone = std::move(it->second);
    windows_.erase(it);
    close_web_view(*gone);
    window_removed(gone->label);
}

Result<> WinBackend::window_action(std::string_view label, WindowAction action) {
    expect_ui_thread("window_action");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    HWND hwnd = window->hwnd.get();
    switch (action) {
        case WindowAction::Show:
            // A minimised window stays minimised; Unminimize restores it.
            if (!IsWindowVisible(hwnd))
                ShowWindow(hwnd, IsIconic(hwnd) ? SW_SHOWMINNOACTIVE : SW_SHOW);
            break;
        case WindowAction::Hide: ShowWindow(hwnd, SW_HIDE); break;
        case WindowAction::Unminimize:
            if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
            break;
        case WindowAction::Focus:
            if (!IsWindowVisible(hwnd)) ShowWindow(hwnd, SW_SHOW);
            SetForegroundWindow(hwnd);
            SetFocus(hwnd);
            break;
        case WindowAction::ToggleMaximize:
            ShowWindow(hwnd, IsZoomed(hwnd) ? SW_RESTORE : SW_MAXIMIZE);
            break;
    }
    return {};
}

Result<WindowState> WinBackend::window_state(std::string_view label) {
    expect_ui_thread("window_state");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    HWND hwnd = window->hwnd.get();
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
    const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
    WindowState s;
    const int length = GetWindowTextLengthW(hwnd);
    std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
    title.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, title.data(), length + 1)));
    s.title = narrow(title);
    // A minimised window keeps WS_VISIBLE: it counts as visible.
    s.visible = IsWindowVisible(hwnd);
    s.focused = GetForegroundWindow() == hwnd;
    s.maximized = IsZoomed(hwnd);
    s.minimized = IsIconic(hwnd);
    s.fullscreen = window->fullscreen;
    s.always_on_top = ex_style & WS_EX_TOPMOST;
    s.decorated = style & WS_CAPTION;
    s.closable = window->closable;
    s.resizable = style & WS_THICKFRAME;
    s.enabled = IsWindowEnabled(hwnd);
    return s;
}

Result<WindowGeometry> WinBackend::window_geometry(std::string_view label) {
    expect_ui_thread("window_geometry");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    HWND hwnd = window->hwnd.get();
    WindowGeometry g;
    g.scale = scale_of(dpi_of(hwnd));
    RECT outer{}, client{};
    GetWindowRect(hwnd, &outer);
    GetClientRect(hwnd, &client);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    g.outer = rect_of(outer);
    g.inner = {{origin.x, origin.y}, {client.right, client.bottom}};
    // The web view will fill the client area.
    g.webview = {{origin.x - outer.left, origin.y - outer.top}, {client.right, client.bottom}};
    return g;
}

Result<std::optional<MonitorInfo>> WinBackend::window_monitor(std::string_view label) {
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    return monitor_info(MonitorFromWindow(window->hwnd.get(), MONITOR_DEFAULTTONEAREST));
}

std::vector<MonitorInfo> WinBackend::monitors() {
    std::vector<MonitorInfo> out;
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
            if (auto info = monitor_info(monitor))
                reinterpret_cast<std::vector<MonitorInfo>*>(data)->push_back(*info);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

std::optional<MonitorInfo> WinBackend::primary_monitor() {
    return monitor_info(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY));
}

std::optional<MonitorInfo> WinBackend::monitor_at(Point point) {
    return monitor_info(MonitorFromPoint({point.x, point.y}, MONITOR_DEFAULTTONULL));
}

Point WinBackend::cursor_position() {
    POINT p{0, 0};
    GetCursorPos(&p);
    return {p.x, p.y};
}

Theme WinBackend::theme() {
    return dark_override_ || system_prefers_dark() ? Theme::Dark : Theme::Light;
}

}  // namespace platform::windows_backend
