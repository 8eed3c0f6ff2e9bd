// Each window's page in a WebView2 web view, and how a bridge call travels on
// it: the page API posts the request's text with chrome.webview.postMessage;
// the web-message event names the sending document natively (its Source),
// so the origin never comes from the message; the answer goes back with
// PostWebMessageAsString to that same document only.
//
// WebView2 has no script world of the program's own: every script here runs
// in the page's world, and is written so that a page which replaced what it
// could (prototypes, JSON, postMessage, addEventListener) gains nothing:
// scripts capture what they use before any page script runs, and a page
// message's delivery reads only location.origin, which no page can redefine,
// before it touches anything else.

#include "windows/win_webview.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <cstring>

#include "core/request_limits.h"
#include "platform/startup_trace.h"
#include "windows/com_handler.h"
#include "windows/webview_scripts.h"
#include "windows/win_backend.h"
#include "windows/win_text.h"

#ifdef KESTROVA_TEST_BUILD
#include "platform/test_settings.h"
#endif

namespace platform::windows_backend {

// Deleting needs the complete type. With the deleters out of line, code that merely holds such a
// pointer can do with a forward declaration.
void WebViewHostDeleter::operator()(WebViewHost* host) const { delete host; }
void WebViewEnvironmentDeleter::operator()(WebViewEnvironment* environment) const {
    delete environment;
}

namespace {

constexpr const wchar_t* kLoaderName = L"WebView2Loader.dll";
// Where users get the runtime that every page of this program needs.
constexpr const char* kRuntimeAddress = "https://developer.microsoft.com/microsoft-edge/webview2/";
// The runtime the pinned SDK was made for (cmake/windows_deps.cmake reads
// it from the SDK); what the SDK's own options class tells the loader.
constexpr const wchar_t* kTargetRuntimeVersion = KESTROVA_WEBVIEW2_TARGET_VERSION;

using GetVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
using CreateEnvironmentFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// A press counts as the user action behind a page's clipboard read only this
// long.
constexpr ULONGLONG kActionToReadMs = 1000;

// Takes over text that a system call allocated for its caller and returns a copy. Null gives an
// empty string, so the result of a failed call can be passed in too, provided the pointer was set
// to null before that call.
std::wstring task_text(LPWSTR text) {
    TaskMem<wchar_t> owned(text);
    return owned ? std::wstring(owned.get()) : std::wstring();
}

// A copy the caller frees with CoTaskMemFree, as COM getters hand out text.
HRESULT task_copy(std::wstring_view text, LPWSTR* out) {
    // The view's size leaves out the terminator, so room for one more unit is allocated; an empty
    // text still yields a valid pointer. The caller's pointer is written only when the copy is
    // complete, and stays as it was on failure.
    if (!out) return E_POINTER;
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!copy) return E_OUTOFMEMORY;
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = L'\0';
    *out = copy;
    return S_OK;
}

// An HRESULT is signed; the cast keeps its bits, so 0x80004005 is still looked up and shown as
// that number.
std::string hresult_text(HRESULT result) { return error_text(static_cast<unsigned long>(result)); }

// ---- the environment's options: the local content's scheme ----------------------

// kestrova://local: a secure scheme with an authority, so that its documents
// have the origin the access list names on every platform.
class SchemeRegistration final : public RefCounted<ICoreWebView2CustomSchemeRegistration> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) ||
            IsEqualIID(riid, IID_ICoreWebView2CustomSchemeRegistration)) {
            *object = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
            // The pointer handed out counts as a reference of its own, which the asker gives back
            // with Release.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
        return task_copy(widen(kLocalScheme), name);
    }
    // Makes the scheme's documents a secure context, as https documents are; browsers withhold a
    // number of features from others.
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
        if (!secure) return E_POINTER;
        *secure = TRUE;
        return S_OK;
    }
    // The registration is fixed. The setters exist because the interface has them, and refuse.
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
    // Only its own documents request from it.
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        if (!count || !origins) return E_POINTER;
        *count = 0;
        *origins = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* authority) override {
        if (!authority) return E_POINTER;
        *authority = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

private:
    // Private, so the object can neither sit on the stack nor be deleted from outside: its
    // reference count alone decides how long it lives.
    ~SchemeRegistration() override = default;
};

// The options the environment is made with. The SDK's ready-made class needs
// WRL; this one answers with the defaults and the one scheme.
class EnvironmentOptions final
    : public RefCounted<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
public:
    // Each of the two interfaces has its own place in the object, and the cast picks the address
    // that belongs to the one asked for. COM wants the same pointer for IUnknown at every request,
    // so that case shares the branch of the first interface.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) ||
            IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
            *object = static_cast<ICoreWebView2EnvironmentOptions*>(this);
        } else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4)) {
            *object = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return task_copy(L"", value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return task_copy(L"", value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return task_copy(kTargetRuntimeVersion, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (!allow) return E_POINTER;
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
        UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
        if (!count || !registrations) return E_POINTER;
        // The array passes to the caller, who frees it with CoTaskMemFree; it therefore has to
        // come from CoTaskMemAlloc and cannot be a member or a static.
        auto* list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
            CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
        if (!list) return E_OUTOFMEMORY;
        list[0] = new SchemeRegistration();  // the caller's reference
        *count = 1;
        *registrations = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
        return E_NOTIMPL;
    }

private:
    ~EnvironmentOptions() override = default;
};

// The folder the program was started from, with a trailing separator.
std::wstring program_folder() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    path.resize(length);
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::wstring loader_path() {
#ifdef KESTROVA_TEST_BUILD
    // Test builds may load the tests' stand-in loader instead of the real one.
    if (const DWORD size = GetEnvironmentVariableW(L"KESTROVA_TEST_WEBVIEW2_LOADER", nullptr, 0)) {
        // The size from the first call includes the terminator, the length from the second does
        // not: for a value of 10 characters they are 11 and 10, and the resize drops the spare
        // unit.
        std::wstring path(size, L'\0');
        path.resize(GetEnvironmentVariableW(L"KESTROVA_TEST_WEBVIEW2_LOADER", path.data(), size));
        if (!path.empty()) return path;
    }
#endif
    // With a full path LoadLibraryW takes the file beside the program and does not search its list
    // of folders for the bare name.
    return program_folder() + kLoaderName;
}

bool web_scheme(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    // Taking the character as unsigned keeps bytes above 0x7F from becoming negative, for which
    // std::tolower is undefined.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "http" || scheme == "https";
}

// What the user can make of a failed navigation's status.
LoadFailure failure_of(COREWEBVIEW2_WEB_ERROR_STATUS status) {
    switch (status) {
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID: return LoadFailure::Tls;
        case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED: return LoadFailure::NoNetwork;
        case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
            return LoadFailure::NameNotResolved;
        case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT: return LoadFailure::Refused;
        case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT: return LoadFailure::TimedOut;
        // The user's doing, another navigation's, or the service's answer.
        case COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_VALID_PROXY_AUTHENTICATION_REQUIRED:
            return LoadFailure::Interrupted;
        // Statuses not named above, and those a newer runtime may add, end up here.
        default: return LoadFailure::Other;
    }
}

}  // namespace

// ---- origins and request ids ---------------------------------------------------------

std::string origin_of(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || url.substr(colon, 3) != "://")
        return "null";
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return "null";
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string_view rest = url.substr(colon + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    // The last @ is the one that ends the user information: x@y@host gives host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.empty()) return "null";
    std::string host(authority);
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A default port is no part of the origin.
    const std::size_t port = host.rfind(':');
    // A closing bracket after the last colon means that the colon is part of an IPv6 address. So
    // [::1] is left alone, while [::1]:443 under https loses its port.
    if (port != std::string::npos && host.find(']', port) == std::string::npos) {
        const std::string_view number = std::string_view(host).substr(port + 1);
        if (number.empty() || (scheme == "https" && number == "443") ||
            (scheme == "http" && number == "80"))
            host.resize(port);
    }
    return scheme + "://" + host;
}

// Reads a request's id from the start of its text without parsing the JSON. The id must be the
// first member: {"id":42,"x":1} gives 42, and {"id":"a7"} gives "a7" with its quotes, so the
// result can go into the reply as it stands. With any other beginning there is no id, and the
// message handler drops the message.
std::optional<std::string> leading_request_id(std::wstring_view text) {
    // The work stays the same however long the message is. An id that white space pushes past
    // these 96 units counts as missing.
    text = text.substr(0, 96);
    std::size_t i = 0;
    const auto skip = [&] {
        while (i < text.size() &&
               (text[i] == L' ' || text[i] == L'\t' || text[i] == L'\n' || text[i] == L'\r'))
            ++i;
    };
    // Moves on only after a match, so i never passes the end of text; substr() accepts the end
    // itself and gives an empty view there, but would throw beyond it.
    const auto take = [&](std::wstring_view word) {
        if (text.substr(i, word.size()) != word) return false;
        i += word.size();
        return true;
    };
    skip();
    if (!take(L"{")) return std::nullopt;
    skip();
    if (!take(L"\"id\"")) return std::nullopt;
    skip();
    if (!take(L":")) return std::nullopt;
    skip();
    const std::size_t start = i;
    if (i < text.size() && text[i] == L'"') {
        // i - start includes the opening quote, so up to 64 units fit between the quotes; a 65th
        // stops the loop on something that is not a quote, and there is no id. A backslash stops
        // it as well: ids with escapes are refused, which spares unescaping them.
        ++i;
        while (i < text.size() && text[i] != L'"' && text[i] != L'\\' && i - start <= 64) ++i;
        if (i >= text.size() || text[i] != L'"' || i - start > 65) return std::nullopt;
        ++i;
    } else {
        while (i < text.size() && text[i] >= L'0' && text[i] <= L'9' && i - start < 15) ++i;
        // Up to 15 digits are taken, which a JavaScript number still holds exactly. A 16th stays
        // unread and fails the test for a comma or brace below, so a long id is refused instead of
        // shortened.
        if (i == start) return std::nullopt;
    }
    const std::size_t end = i;
    skip();
    if (i >= text.size() || (text[i] != L',' && text[i] != L'}')) return std::nullopt;
    return narrow(text.substr(start, end - start));
}

// ---- start-up ------------------------------------------------------------------------

std::string WinBackend::web_view_failed(const std::string& why) {
    // Several windows can fail for the same reason. The first failure opens the message box; later
    // ones only get the text back for their own error.
    const std::string text = config().product_name + " cannot show its pages: " + why +
                             ".\n\nIt needs the WebView2 Runtime (the Evergreen runtime). Get it "
                             "from " +
                             kRuntimeAddress;
    if (web_failed_) return text;
    // Set before the box opens, because MessageBoxW dispatches messages while it waits: another
    // failure arriving then would open a second box on top.
    web_failed_ = true;
    MessageBoxW(nullptr, widen(text).c_str(), widen(config().product_name).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return text;
}

Result<> WinBackend::start_web_view() {
    auto web =
        std::unique_ptr<WebViewEnvironment, WebViewEnvironmentDeleter>(new WebViewEnvironment());
    const auto fail = [this](const std::string& why) {
        return make_error(ErrorCode::Unavailable, web_view_failed(why));
    };
    const std::wstring path = loader_path();
    web->loader = LoadLibraryW(path.c_str());
    if (!web->loader)
        return fail("its web-view loader (" + narrow(path) +
                    ") cannot be loaded: " + error_text(GetLastError()));
    const auto get_version = reinterpret_cast<GetVersionFn>(reinterpret_cast<void*>(
        GetProcAddress(web->loader, "GetAvailableCoreWebView2BrowserVersionString")));
    const auto create = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(
        GetProcAddress(web->loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!get_version || !create)
        return fail("its web-view loader (" + narrow(path) + ") is not one it can use");

    LPWSTR raw_version = nullptr;
    const HRESULT found = get_version(nullptr, &raw_version);
    const std::wstring version = task_text(raw_version);
    if (FAILED(found) || version.empty())
        return fail("the WebView2 Runtime is not installed" +
                    (FAILED(found) ? " (" + hresult_text(found) + ")" : std::string()));
    startup_trace::mark("web-view runtime found");

    // Sign-ins and site data live in the program's own folder, and survive a
    // restart.
    PWSTR local = nullptr;
    const HRESULT folder =
        SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
    const std::wstring local_data = task_text(local);
    if (FAILED(folder)) return fail("the local application data folder cannot be found");

    web->create = reinterpret_cast<void*>(create);
    web->user_data = local_data + L"\\" + widen(config().identifier);
    web_ = std::move(web);
    if (auto started = start_environment(); !started) {
        web_.reset();
        return fail(started.error().message);
    }
    return {};
}

Result<> WinBackend::start_environment() {
    web_->state = WebViewEnvironment::State::Starting;
    web_->engine_gone = false;
    ++web_->generation;
    web_->environment.reset();
    auto* options = new EnvironmentOptions();
    std::weak_ptr<int> alive = alive_;
    auto* handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [this, alive](HRESULT result, ICoreWebView2Environment* environment) {
            if (alive.lock()) environment_ready(result, environment);
            return S_OK;
        });
    const auto create = reinterpret_cast<CreateEnvironmentFn>(web_->create);
    const HRESULT started = create(nullptr, web_->user_data.c_str(),
                                   static_cast<ICoreWebView2EnvironmentOptions*>(options), handler);
    handler->Release();
    static_cast<ICoreWebView2EnvironmentOptions*>(options)->Release();
    if (FAILED(started))
        return make_error(ErrorCode::Unavailable, "the web view's environment cannot be made (" +
                                                      hresult_text(started) + ")");
    return {};
}

void WinBackend::environment_ready(HRESULT result, ICoreWebView2Environment* environment) {
    // An outcome counts only while one is awaited; a late or second one changes nothing.
    if (!web_ || web_->state != WebViewEnvironment::State::Starting) return;
    if (FAILED(result) || !environment) {
        web_->state = WebViewEnvironment::State::Failed;
        // The call can report success and still bring no environment. E_POINTER then stands in, so
        // that the message does not describe a success.
        web_view_failed("the web view's environment cannot be made (" +
                        hresult_text(FAILED(result) ? result : E_POINTER) + ")");
        exit(1);
        return;
    }
    startup_trace::mark("web-view environment ready");
    // The event only lends the environment; keeping it in web_ takes a reference of its own.
    environment->AddRef();
    web_->environment.reset(environment);
    // Ready has to be set before the loop, or create_web_view() would put the labels straight back
    // into the queue. std::exchange empties the list first, so nothing added meanwhile disturbs
    // the iteration. A window that closed while it waited is not found and is passed over.
    web_->state = WebViewEnvironment::State::Ready;
    for (const std::string& label : std::exchange(web_->waiting, {}))
        if (NativeWindow* window = find(label)) create_web_view(*window);
}

void WinBackend::create_web_view(NativeWindow& window) {
    if (!web_ || web_->state == WebViewEnvironment::State::Failed) return;
    if (web_->engine_gone && web_->state == WebViewEnvironment::State::Ready) {
        // Its browser process ended: a controller can only come from a new
        // one, made as the first was.
        if (auto started = start_environment(); !started) {
            web_->state = WebViewEnvironment::State::Failed;
            web_view_failed(started.error().message);
            exit(1);
            return;
        }
    }
    if (web_->state == WebViewEnvironment::State::Starting) {
        web_->waiting.push_back(window.label);
        return;
    }
    std::weak_ptr<int> alive = alive_;
    auto* handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [this, alive, label = window.label](HRESULT result, ICoreWebView2Controller* controller) {
            if (alive.lock()) controller_ready(label, result, controller);
            return S_OK;
        });
    const HRESULT started =
        web_->environment.get()->CreateCoreWebView2Controller(window.hwnd.get(), handler);
    handler->Release();
    if (FAILED(started)) {
        web_view_failed("the web view cannot be made (" + hresult_text(started) + ")");
        exit(1);
    }
}

// ---- a window's web view ------------------------------------------------------------

namespace {

// Null while there is none: before the first controller, and from the
// engine closing it until the new one is there.
ICoreWebView2* view_of(NativeWindow* window) {
    return window && window->web ? window->web->view.get() : nullptr;
}

// Settings every window's web view gets before its first navigation.
void apply_settings(ICoreWebView2* view, const WindowConfig* cfg, bool devtools) {
    ICoreWebView2Settings* raw = nullptr;
    if (FAILED(view->get_Settings(&raw)) || !raw) return;
    ComRef<ICoreWebView2Settings> settings(raw);
    // A window without an entry in the configuration gets scripts; only an entry can turn them
    // off.
    settings.get()->put_IsScriptEnabled(!cfg || cfg->javascript);
    // The whole bridge runs on web messages: with this off, no request from the page would arrive.
    settings.get()->put_IsWebMessageEnabled(TRUE);
    settings.get()->put_IsStatusBarEnabled(FALSE);
    settings.get()->put_IsZoomControlEnabled(FALSE);
    // Host objects would be a second way from the page into the program, beside the bridge and its
    // checks.
    settings.get()->put_AreHostObjectsAllowed(FALSE);
    // The page's own script replaces the menu in the page, as on every backend.
    settings.get()->put_AreDefaultContextMenusEnabled(TRUE);
    settings.get()->put_AreDevToolsEnabled(devtools);
    // The web view's own shortcuts (reload, find, print, ...) would shadow
    // the menu's.
    ICoreWebView2Settings3* raw3 = nullptr;
    // This setting belongs to a later interface. On a runtime that lacks it the query fails and
    // the web view keeps its own shortcuts.
    if (SUCCEEDED(settings.get()->QueryInterface(IID_ICoreWebView2Settings3,
                                                 reinterpret_cast<void**>(&raw3))) &&
        raw3) {
        ComRef<ICoreWebView2Settings3> settings3(raw3);
        settings3.get()->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
}

// Wraps a callable in a COM handler and subscribes it to one of the view's events. The view takes
// its own reference, so ours is released at once. The token, needed only to unsubscribe, is
// dropped: these handlers stay for the view's whole life.
template <class Interface, class Fn>
void add_event(HRESULT (STDMETHODCALLTYPE ICoreWebView2::*add)(Interface*, EventRegistrationToken*),
               ICoreWebView2* view, const IID& iid, Fn fn) {
    EventRegistrationToken token{};
    Interface* handler = make_handler<Interface>(iid, std::move(fn));
    (view->*add)(handler, &token);
    handler->Release();
}

}  // namespace

void WinBackend::apply_web_view_theme(NativeWindow& window) {
    if (!window.web || !window.web->view) return;
    // The colour scheme sits on the profile, which is reached through this later interface. On a
    // runtime without it the page keeps the scheme it has, without an error.
    ICoreWebView2_13* raw = nullptr;
    if (FAILED(window.web->view.get()->QueryInterface(IID_ICoreWebView2_13,
                                                      reinterpret_cast<void**>(&raw))) ||
        !raw)
        return;
    ComRef<ICoreWebView2_13> view13(raw);
    ICoreWebView2Profile* raw_profile = nullptr;
    if (FAILED(view13.get()->get_Profile(&raw_profile)) || !raw_profile) return;
    ComRef<ICoreWebView2Profile> profile(raw_profile);
    // AUTO follows the system's setting, so a window that is not dark does not force light colours
    // on its page.
    profile.get()->put_PreferredColorScheme(window.dark ? COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK
                                                        : COREWEBVIEW2_PREFERRED_COLOR_SCHEME_AUTO);
}

void WinBackend::controller_ready(const std::string& label, HRESULT result,
                                  ICoreWebView2Controller* raw_controller) {
    NativeWindow* window = find(label);
    if (!window) {
        // The window went while its web view was being made.
        if (raw_controller) raw_controller->Close();
        return;
    }
    if (FAILED(result) || !raw_controller) {
        web_view_failed("the web view cannot be made (" +
                        hresult_text(FAILED(result) ? result : E_POINTER) + ")");
        exit(1);
        return;
    }
    raw_controller->AddRef();
    ComRef<ICoreWebView2Controller> controller(raw_controller);
    ICoreWebView2* raw_view = nullptr;
    if (FAILED(controller.get()->get_CoreWebView2(&raw_view)) || !raw_view) {
        controller.get()->Close();
        web_view_failed("the web view cannot be made (it has no page)");
        exit(1);
        return;
    }
    startup_trace::mark("web view ready");
    const WindowConfig* cfg = nullptr;
    for (const WindowConfig& w : config().windows)
        if (w.label == label) cfg = &w;
    const std::string pending = window->web ? window->web->pending_url : std::string();
    auto own_page = window->web ? std::move(window->web->pending_own_page) : std::nullopt;
    // A web view the engine closed: what waited on it was settled when it went.
    if (window->web) window->web->state->closed = true;
    window->web.reset(new WebViewHost());
    WebViewHost& web = *window->web;
    web.controller = std::move(controller);
    web.view.reset(raw_view);
    web.environment = web_ ? web_->generation : 0;
    ICoreWebView2* view = web.view.get();
    bool devtools = false;
#ifdef KESTROVA_TEST_BUILD
    devtools = test_settings().developer_extras;
#endif
    web.devtools = devtools;
    apply_settings(view, cfg, devtools);
    apply_web_view_theme(*window);

    std::weak_ptr<WebViewState> weak = web.state;
    // Scripts for every document from now on; the page API only for the
    // windows whose documents may call anything.
    const auto add_script = [view](const std::string& script) {
        view->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), nullptr);
    };
    add_script(std::string(kPageStateScript));
    if (const std::string api = page_api_script(label, kPageTransport); !api.empty())
        add_script(api);

    add_event<ICoreWebView2WebMessageReceivedEventHandler>(
        &ICoreWebView2::add_WebMessageReceived, view,
        IID_ICoreWebView2WebMessageReceivedEventHandler,
        [this, label, weak](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
            auto state = weak.lock();
            if (!state || state->closed || !args) return S_OK;
            LPWSTR raw_source = nullptr;
            if (FAILED(args->get_Source(&raw_source))) return S_OK;
            const std::string source = narrow(task_text(raw_source));
            LPWSTR raw_top = nullptr;
            const std::string top =
                SUCCEEDED(sender->get_Source(&raw_top)) ? narrow(task_text(raw_top)) : "";
            // Only the top document: a frame's message, or one from a
            // document that has gone, is nobody's to answer.
            const std::string origin = origin_of(source);
            if (origin != origin_of(top)) return S_OK;
            LPWSTR raw_text = nullptr;
            if (FAILED(args->TryGetWebMessageAsString(&raw_text))) return S_OK;
            auto text = std::make_shared<std::wstring>(task_text(raw_text));
            if (*text == kEditingMessage || *text == kNotEditingMessage) {
                editing_focus(label, "top", *text == kEditingMessage);
                return S_OK;
            }
            if (*text == kActionMessage) {
                state->last_action = GetTickCount64();
                user_action(label, origin);
                return S_OK;
            }
            const std::optional<std::string> id = leading_request_id(*text);
            if (!id) return S_OK;  // nothing to answer it with
            const std::uint64_t document = state->document;
            std::weak_ptr<int> alive = alive_;
            // Answered through the window's web view as it is then: nothing
            // here holds the web view while the request waits its turn.
            Responder respond = [this, alive, label, weak, document,
                                 id = *id](Result<Json> result) {
                auto live = weak.lock();
                if (!live || !alive.lock()) return;
                --live->unanswered;
                if (live->closed || live->document != document) return;
                NativeWindow* window = find(label);
                if (!window || !window->web || window->web->state != live || !window->web->view)
                    return;
                std::string reply = "{\"id\":" + id + ",\"ok\":";
                if (result) {
                    auto value = to_json_text(result.value());
                    reply += value ? "true,\"value\":" + *value
                                   : "false,\"value\":\"result cannot be serialised\"";
                } else {
                    reply += "false,\"value\":" +
                             to_json_text(Json(result.error().message)).value_or("\"\"");
                }
                reply += "}";
                window->web->view.get()->PostWebMessageAsString(widen(reply).c_str());
            };
            ++state->unanswered;
            if (state->unanswered > kMaxRequestsInFlight) {
                respond(make_error(ErrorCode::Unavailable,
                                   "too many bridge requests in flight: at most " +
                                       std::to_string(kMaxRequestsInFlight)));
                return S_OK;
            }
            IncomingRequest request{
                Caller{label, origin}, text->size(),
                [text]() -> std::optional<std::string> { return narrow(*text); },
                std::move(respond)};
            accept_request(std::move(request));
            return S_OK;
        });

    add_event<ICoreWebView2ProcessFailedEventHandler>(
        &ICoreWebView2::add_ProcessFailed, view, IID_ICoreWebView2ProcessFailedEventHandler,
        [this, label, weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            if (auto state = weak.lock()) process_failed(label, state, args);
            return S_OK;
        });

    add_event<ICoreWebView2NewWindowRequestedEventHandler>(
        &ICoreWebView2::add_NewWindowRequested, view,
        IID_ICoreWebView2NewWindowRequestedEventHandler,
        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            if (!args) return S_OK;
            // No page gets a web view of ours: http and https go to the
            // user's browser, other schemes nowhere.
            args->put_Handled(TRUE);
            LPWSTR raw_uri = nullptr;
            if (FAILED(args->get_Uri(&raw_uri))) return S_OK;
            const std::wstring uri = task_text(raw_uri);
            if (web_scheme(narrow(uri)))
                ShellExecuteW(nullptr, L"open", uri.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
            return S_OK;
        });

    add_event<ICoreWebView2PermissionRequestedEventHandler>(
        &ICoreWebView2::add_PermissionRequested, view,
        IID_ICoreWebView2PermissionRequestedEventHandler,
        [this, label, weak](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            if (!args) return S_OK;
            COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
            args->get_PermissionKind(&kind);
            auto state = weak.lock();
            const bool recent = state && state->last_action &&
                                GetTickCount64() - state->last_action <= kActionToReadMs;
            const bool allow = kind == COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ && recent &&
                               clipboard_read_allowed(label);
            args->put_State(allow ? COREWEBVIEW2_PERMISSION_STATE_ALLOW
                                  : COREWEBVIEW2_PERMISSION_STATE_DENY);
            return S_OK;
        });

    add_event<ICoreWebView2ContentLoadingEventHandler>(
        &ICoreWebView2::add_ContentLoading, view, IID_ICoreWebView2ContentLoadingEventHandler,
        [this, label, weak](ICoreWebView2* sender, ICoreWebView2ContentLoadingEventArgs* args) {
            // A new document replaces the old one, and its listeners with it.
            // The engine's error page comes just before the failure is
            // reported (NavigationCompleted): it does not end the own page's
            // retries, whose back-off goes on. After a page's process ended
            // it may come after the own page was asked for: that one is
            // still to come.
            BOOL error_page = FALSE;
            if (args) args->get_IsErrorPage(&error_page);
            bool own_page = false;
            if (auto state = weak.lock()) {
                ++state->document;
                state->last_action = 0;
                if (!error_page) own_page = std::exchange(state->own_page_loading, false);
                LPWSTR raw_source = nullptr;
                if (SUCCEEDED(sender->get_Source(&raw_source)))
                    state->top_url = narrow(task_text(raw_source));
            }
            if (error_page)
                page_reset(label);
            else
                page_committed(label, own_page);
            return S_OK;
        });

    add_event<ICoreWebView2NavigationStartingEventHandler>(
        &ICoreWebView2::add_NavigationStarting, view,
        IID_ICoreWebView2NavigationStartingEventHandler,
        [this, label, weak](ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) {
            auto state = weak.lock();
            if (!args || !state || state->own_page_loading || state->own_page_url.empty() ||
                !showing_own_page(label))
                return S_OK;
            // The own page is about:blank to the web view: its reload (the
            // button's, the Reload item's script) would load that. The
            // address that failed is loaded instead; other addresses the
            // page is sent to go as asked.
            LPWSTR raw_uri = nullptr;
            if (FAILED(args->get_Uri(&raw_uri))) return S_OK;
            if (web_scheme(narrow(task_text(raw_uri)))) return S_OK;
            args->put_Cancel(TRUE);
            sender->Navigate(widen(state->own_page_url).c_str());
            return S_OK;
        });

    add_event<ICoreWebView2NavigationCompletedEventHandler>(
        &ICoreWebView2::add_NavigationCompleted, view,
        IID_ICoreWebView2NavigationCompletedEventHandler,
        [this, label](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) {
            // A load that ended without its document telling (a failed load)
            // must not keep evaluations waiting for ever.
            first_document_ready(label);
            BOOL success = TRUE;
            if (!args || FAILED(args->get_IsSuccess(&success)) || success) return S_OK;
            COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
            args->get_WebErrorStatus(&status);
            FailedLoad load{{}, failure_of(status), 0};
            ICoreWebView2NavigationCompletedEventArgs2* raw_args2 = nullptr;
            if (SUCCEEDED(args->QueryInterface(IID_ICoreWebView2NavigationCompletedEventArgs2,
                                               reinterpret_cast<void**>(&raw_args2))) &&
                raw_args2) {
                ComRef<ICoreWebView2NavigationCompletedEventArgs2> args2(raw_args2);
                int code = 0;
                if (SUCCEEDED(args2.get()->get_HttpStatusCode(&code)) && code >= 400)
                    load.http_status = code;
            }
            LPWSTR raw_source = nullptr;
            if (FAILED(sender->get_Source(&raw_source))) return S_OK;
            load.url = narrow(task_text(raw_source));
            (void)load_failed(label, load);
            return S_OK;
        });

    ICoreWebView2_2* raw_view2 = nullptr;
    if (SUCCEEDED(
            view->QueryInterface(IID_ICoreWebView2_2, reinterpret_cast<void**>(&raw_view2))) &&
        raw_view2) {
        ComRef<ICoreWebView2_2> view2(raw_view2);
        EventRegistrationToken token{};
        auto* handler = make_handler<ICoreWebView2DOMContentLoadedEventHandler>(
            IID_ICoreWebView2DOMContentLoadedEventHandler,
            [this, label](ICoreWebView2*, ICoreWebView2DOMContentLoadedEventArgs*) {
                startup_trace::mark("document ready");
                first_document_ready(label);
                return S_OK;
            });
        view2.get()->add_DOMContentLoaded(handler, &token);
        handler->Release();
    }

    // The local content, from the compiled-in bytes; the engine decodes them.
    const std::wstring local_filter =
        widen(std::string(kLocalScheme) + "://" + std::string(kLocalHost) + "/*");
    view->AddWebResourceRequestedFilter(local_filter.c_str(),
                                        COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    add_event<ICoreWebView2WebResourceRequestedEventHandler>(
        &ICoreWebView2::add_WebResourceRequested, view,
        IID_ICoreWebView2WebResourceRequestedEventHandler,
        [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            serve_local_content(args);
            return S_OK;
        });

    EventRegistrationToken token{};
    auto* keys = make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
        IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
        [this, label](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
            if (!args) return S_OK;
            COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP;
            UINT key = 0;
            args->get_KeyEventKind(&kind);
            args->get_VirtualKey(&key);
            if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN &&
                kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN)
                return S_OK;
            NativeWindow* target = find(label);
            if (target && web_view_shortcut(*target, key)) args->put_Handled(TRUE);
            return S_OK;
        });
    web.controller.get()->add_AcceleratorKeyPressed(keys, &token);
    keys->Release();

    fit_web_view(*window);
    if (own_page) {
        // Asked for while the web view was being made again.
        (void)show_own_page(label, own_page->first, own_page->second);
        return;
    }
    const std::string url =
        !pending.empty() ? pending
        : cfg && !cfg->url.empty()
            ? cfg->url
            : std::string(kLocalScheme) + "://" + std::string(kLocalHost) + "/index.html";
    web.state->top_url = url;
    view->Navigate(widen(url).c_str());
    startup_trace::mark("navigation started");
}

// ---- when the engine's processes fail ------------------------------------------------

void WinBackend::process_failed(const std::string& label,
                                const std::shared_ptr<WebViewState>& state,
                                ICoreWebView2ProcessFailedEventArgs* args) {
    NativeWindow* window = find(label);
    // An event of a web view this window no longer shows.
    if (!args || !window || !window->web || window->web->state != state || state->closed) return;
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    if (FAILED(args->get_ProcessFailedKind(&kind))) return;
    PageFaultReport report;
    switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            report.fault = PageFault::EngineGone;
            break;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: {
            report.fault = PageFault::Crashed;
            // Why it ended, where the runtime says (ICoreWebView2ProcessFailedEventArgs2).
            ICoreWebView2ProcessFailedEventArgs2* raw_args2 = nullptr;
            if (SUCCEEDED(args->QueryInterface(IID_ICoreWebView2ProcessFailedEventArgs2,
                                               reinterpret_cast<void**>(&raw_args2))) &&
                raw_args2) {
                ComRef<ICoreWebView2ProcessFailedEventArgs2> args2(raw_args2);
                COREWEBVIEW2_PROCESS_FAILED_REASON reason =
                    COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
                if (SUCCEEDED(args2.get()->get_Reason(&reason)) &&
                    reason == COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY)
                    report.fault = PageFault::OutOfMemory;
            }
            break;
        }
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
            report.fault = PageFault::Unresponsive;
            break;
        // Frames' render processes, the GPU, utility and other processes: the
        // runtime brings them back by itself, and the top document stays.
        default: return;
    }
    report.url = showing_own_page(label) && !state->own_page_url.empty() ? state->own_page_url
                                                                         : state->top_url;
    if (report.fault != PageFault::Unresponsive) {
        // The document is gone: nothing of it answers any more, and an
        // answer meant for it must not reach the engine's error page.
        ++state->document;
        settle_deliveries(*window);
    }
    if (report.fault == PageFault::EngineGone) {
        // Closed for good: every call on it fails from now on. Its
        // environment's browser process is gone with it.
        window->web->engine_gone = true;
        window->web->controller.reset();
        window->web->view.reset();
        // Each of its web views hears of it: only the first makes a new one.
        if (web_ && web_->generation == window->web->environment) web_->engine_gone = true;
    }
    page_fault(label, report);
}

void WinBackend::settle_deliveries(NativeWindow& window) {
    if (!window.web) return;
    WebViewState& state = *window.web->state;
    ++state.deliveries_settled;
    if (const std::size_t messages = std::exchange(state.delivering, 0))
        deliveries_answered(messages);
}

void WinBackend::remake_web_view(NativeWindow& window) {
    if (!window.web || !window.web->engine_gone || window.web->remaking) return;
    window.web->remaking = true;
    create_web_view(window);
}

Result<> WinBackend::restart_page(std::string_view label, const std::string& url) {
    expect_ui_thread("restart_page");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    // Whatever the document had in flight it will never answer now.
    settle_deliveries(*window);
    if (window->web && window->web->engine_gone) {
        window->web->pending_url = url;
        window->web->pending_own_page.reset();
        remake_web_view(*window);
        return {};
    }
    ICoreWebView2* view = view_of(window);
    if (!view) return navigate(label, url);
    // The runtime's own recovery for a page whose process went: Reload,
    // unless the page is no longer at the address.
    LPWSTR raw_source = nullptr;
    const std::string source =
        SUCCEEDED(view->get_Source(&raw_source)) ? narrow(task_text(raw_source)) : std::string();
    const HRESULT sent = source == url && !showing_own_page(label)
                             ? view->Reload()
                             : view->Navigate(widen(url).c_str());
    if (FAILED(sent)) return os_error("cannot load " + url + " again", static_cast<DWORD>(sent));
    return {};
}

// Looks the key up in the window's accelerator table and sends the matching command to the window.
// True means that the key is used up and the page must not get it; without a table or a match the
// key stays with the page.
bool WinBackend::web_view_shortcut(NativeWindow& window, UINT key) {
    if (!window.shortcuts) return false;
    // Without a buffer the function returns the number of entries, which sizes the vector for the
    // second call.
    const int count = CopyAcceleratorTableW(window.shortcuts.get(), nullptr, 0);
    std::vector<ACCEL> table(static_cast<std::size_t>(std::max(count, 0)));
    if (count <= 0 || CopyAcceleratorTableW(window.shortcuts.get(), table.data(), count) != count)
        return false;
    // Collects the held keys in the same bits an ACCEL uses. Ctrl+Shift+T gives FVIRTKEY, FCONTROL
    // and FSHIFT, and the match must be exact, so an entry for Ctrl+T does not fire. Entries for
    // characters lack FVIRTKEY and never match here.
    BYTE held = FVIRTKEY;
    // The sign bit tells that the key is down; the low bit is only its toggle state.
    if (GetKeyState(VK_CONTROL) < 0) held |= FCONTROL;
    if (GetKeyState(VK_SHIFT) < 0) held |= FSHIFT;
    if (GetKeyState(VK_MENU) < 0) held |= FALT;
    for (const ACCEL& accel : table) {
        // fVirt can hold other flags, such as FNOINVERT, so it is reduced to these four bits
        // before comparing.
        if (accel.key != key || (accel.fVirt & (FVIRTKEY | FCONTROL | FSHIFT | FALT)) != held)
            continue;
        // While the page is editing, a key that editors use as well is the
        // page's: Ctrl+Home moves the caret instead of leaving the document.
        if (std::find(window.page_first.begin(), window.page_first.end(), accel.cmd) !=
                window.page_first.end() &&
            page_editing(window.label))
            return false;
        // The same way in as the accelerator table's own.
        SendMessageW(window.hwnd.get(), WM_COMMAND, MAKEWPARAM(accel.cmd, 1), 0);
        // The command has run by now and may have closed the window, so window is not touched
        // after this point.
        return true;
    }
    return false;
}

// Answers a request for local content from the assets in the configuration, matched by exact path.
// A path that is not among them gets a 404. Where a step before that fails, the event goes back
// without a response set.
void WinBackend::serve_local_content(ICoreWebView2WebResourceRequestedEventArgs* args) {
    if (!args || !web_ || !web_->environment) return;
    ICoreWebView2WebResourceRequest* raw_request = nullptr;
    if (FAILED(args->get_Request(&raw_request)) || !raw_request) return;
    ComRef<ICoreWebView2WebResourceRequest> request(raw_request);
    LPWSTR raw_uri = nullptr;
    if (FAILED(request.get()->get_Uri(&raw_uri))) return;
    const std::string uri = narrow(task_text(raw_uri));
    const std::string prefix = std::string(kLocalScheme) + "://" + std::string(kLocalHost);
    if (uri.compare(0, prefix.size(), prefix) != 0) return;
    std::string path = uri.substr(prefix.size());
    // Assets are listed by path alone, so query and fragment come off: /app.js?v=2#top looks for
    // /app.js. Without either, find_first_of() gives npos and the path stays whole.
    path = path.substr(0, path.find_first_of("?#"));
    // The bare host means its index page, as it would on any web server.
    if (path.empty() || path == "/") path = "/index.html";
    const auto& assets = config().local_assets;
    const auto asset = std::find_if(assets.begin(), assets.end(),
                                    [&](const LocalAsset& a) { return a.path == path; });
    // Stays null for a 404, whose response then has no content.
    ComRef<IStream> body;
    int status = 404;
    const wchar_t* reason = L"Not Found";
    std::wstring headers = L"Content-Type: text/plain";
    if (asset != assets.end()) {
        // The stream gets a copy of the bytes, so it does not depend on the asset afterwards. Null
        // means that memory ran out.
        body.reset(
            SHCreateMemStream(asset->brotli.data(), static_cast<UINT>(asset->brotli.size())));
        if (!body) return;
        status = 200;
        reason = L"OK";
        headers = L"Content-Type: " + widen(asset->mime) + L"\r\nContent-Encoding: br";
    }
    ICoreWebView2WebResourceResponse* raw_response = nullptr;
    if (FAILED(web_->environment.get()->CreateWebResourceResponse(
            body.get(), status, reason, headers.c_str(), &raw_response)) ||
        !raw_response)
        return;
    ComRef<ICoreWebView2WebResourceResponse> response(raw_response);
    args->put_Response(response.get());
}

// The web view does not follow its parent window by itself: this has to be called again whenever
// the window's size or visibility changes, or the page keeps its old bounds.
void WinBackend::fit_web_view(NativeWindow& window) {
    if (!window.web || !window.web->controller) return;
    HWND hwnd = window.hwnd.get();
    RECT client{};
    GetClientRect(hwnd, &client);
    window.web->controller.get()->put_Bounds(client);
    // A page that is told it is hidden lets the engine save the work of drawing it.
    window.web->controller.get()->put_IsVisible(IsWindowVisible(hwnd) && !IsIconic(hwnd));
}

void WinBackend::end_session() {
    // The system ends the process once the window has answered: the loop's
    // end cannot wait for the loop. The web views close first, so that the
    // runtime writes what it keeps.
    for (auto& [label, window] : windows_) close_web_view(*window);
    session_ending();
}

void WinBackend::close_web_view(NativeWindow& window) {
    if (!window.web) return;
    WebViewState& state = *window.web->state;
    // Set before the rest, so that a handler or an answer that runs from here on sees it and
    // leaves the page alone. A delivery's handler coming after this does not report its messages a
    // second time.
    state.closed = true;
    // What was with the page is answered: the lane must not wait for a page
    // that is gone.
    if (const std::size_t messages = std::exchange(state.delivering, 0))
        deliveries_answered(messages);
    if (window.web->controller) window.web->controller.get()->Close();
    // This drops the host's hold on the state, so the reference above must not be used after it.
    window.web.reset();
}

// ---- what the page is asked to do ---------------------------------------------------

Result<> WinBackend::evaluate(std::string_view label, const std::string& script) {
    expect_ui_thread("evaluate");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    ICoreWebView2* view = view_of(window);
    if (!view) return make_error(ErrorCode::Unavailable, "the window's page is not there yet");
    const HRESULT sent = view->ExecuteScript(widen(script).c_str(), nullptr);
    if (FAILED(sent)) return os_error("cannot run script in the page", static_cast<DWORD>(sent));
    return {};
}

Result<> WinBackend::deliver(std::string_view label, const std::string& script,
                             std::size_t messages) {
    expect_ui_thread("deliver");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    ICoreWebView2* view = view_of(window);
    // Before the first document there is no page of any origin to deliver to.
    if (!view) return make_error(ErrorCode::Unavailable, "the window's page is not there yet");
    std::weak_ptr<WebViewState> weak = window->web->state;
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t settled = window->web->state->deliveries_settled;
    auto* done = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
        IID_ICoreWebView2ExecuteScriptCompletedHandler,
        [this, weak, alive, messages, settled](HRESULT, LPCWSTR) {
            auto state = weak.lock();
            // A closed window's deliveries were answered when it closed, a
            // given-up document's when it was given up.
            if (!alive.lock() || !state || state->closed || state->deliveries_settled != settled)
                return S_OK;
            state->delivering -= std::min(messages, state->delivering);
            deliveries_answered(messages);
            return S_OK;
        });
    window->web->state->delivering += messages;
    const HRESULT sent = view->ExecuteScript(widen(script).c_str(), done);
    done->Release();
    if (FAILED(sent)) {
        window->web->state->delivering -= messages;
        return os_error("cannot deliver to the page", static_cast<DWORD>(sent));
    }
    return {};
}

Result<> WinBackend::navigate(std::string_view label, const std::string& url) {
    expect_ui_thread("navigate");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    ICoreWebView2* view = view_of(window);
    if (!view) {
        // Goes out as the first navigation once the web view is there.
        if (!window->web) window->web.reset(new WebViewHost());
        window->web->pending_url = url;
        window->web->pending_own_page.reset();
        remake_web_view(*window);
        return {};
    }
    const HRESULT sent = view->Navigate(widen(url).c_str());
    if (FAILED(sent)) return os_error("cannot open " + url, static_cast<DWORD>(sent));
    return {};
}

Result<> WinBackend::show_own_page(std::string_view label, const std::string& html,
                                   const std::string& failed_url) {
    expect_ui_thread("show_own_page");
    NativeWindow* window = find(label);
    if (window && window->web && window->web->engine_gone) {
        // Shown on the web view made in its place.
        window->web->pending_own_page.emplace(html, failed_url);
        remake_web_view(*window);
        return {};
    }
    ICoreWebView2* view = window ? view_of(window) : nullptr;
    if (!view) return make_error(ErrorCode::NotFound, "no web view in " + std::string(label));
    // No call shows other content in place of a failed load here: the page
    // goes in as a document of its own, and the window remembers the address.
    // What the document before it had in flight it will never answer.
    settle_deliveries(*window);
    const std::shared_ptr<WebViewState>& state = window->web->state;
    state->own_page_url = failed_url;
    state->own_page_loading = true;
    const HRESULT sent = view->NavigateToString(widen(html).c_str());
    if (FAILED(sent)) {
        state->own_page_loading = false;
        return os_error("cannot show the program's page", static_cast<DWORD>(sent));
    }
    return {};
}

Result<> WinBackend::reload(std::string_view label) {
    expect_ui_thread("reload");
    NativeWindow* window = find(label);
    if (window && window->web && window->web->engine_gone) {
        // The user's Reload on a web view the engine closed: a new one, at
        // the address the old one showed.
        const std::string url = window->web->state->top_url;
        if (!url.empty()) return navigate(label, url);
    }
    ICoreWebView2* view = window ? view_of(window) : nullptr;
    if (!view) return make_error(ErrorCode::NotFound, "no web view in " + std::string(label));
    const std::string& failed = window->web->state->own_page_url;
    const HRESULT sent = showing_own_page(label) && !failed.empty()
                             ? view->Navigate(widen(failed).c_str())
                             : view->Reload();
    if (FAILED(sent)) return os_error("cannot reload", static_cast<DWORD>(sent));
    return {};
}

Result<> WinBackend::toggle_devtools(std::string_view label) {
    expect_ui_thread("toggle_devtools");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    // Developer tools are there in test builds only; elsewhere this does
    // nothing, and says nothing.
    if (ICoreWebView2* view = view_of(window); view && window->web->devtools)
        view->OpenDevToolsWindow();
    return {};
}

Result<> WinBackend::paste(std::string_view label) {
    if (!find(label)) return no_window(label);
    return make_error(ErrorCode::Unavailable, "paste: not built yet on Windows");
}

}  // namespace platform::windows_backend
