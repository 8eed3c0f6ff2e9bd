// A stand-in for the web view's loader, for tests only (never linked into the
// program, never shipped): it exports the loader's two entry points and hands
// out an environment, controllers and web views that record what the backend
// asks of them and raise, when a test says so, the events a real page would.
// The real runtime cannot be installed here; everything up to it is the
// backend's own code, run under Wine.
//
// Written against the SDK's C declarations (CINTERFACE): each object is a
// table of function pointers, every entry the tests do not care about
// answering E_NOTIMPL.

#define CINTERFACE
#define COBJMACROS
#include <windows.h>
// Windows first: the SDK's header expects its types.
#include <WebView2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// ---- recording ------------------------------------------------------------------

std::mutex g_mutex;
// g_mutex guards g_log, g_scripts and g_fail at each place they are touched. The lists of tasks
// and pages take no lock, so the calls that use them belong on the one thread that runs the
// message loop.
std::vector<std::string> g_log;      // one line per call the backend made
std::vector<std::string> g_scripts;  // ExecuteScript's scripts, in order
std::string g_fail;                  // the step that fails: version, environment, controller

// Turns UTF-16 into UTF-8 in two passes: the first asks for the size, the second fills the string.
// The size counts the terminator, so L"abc" gives 4 and a string of 3; an empty text gives 1 and
// skips the second pass. A null pointer becomes the text "(null)", which keeps it apart from an
// empty string in the log.
std::string narrow(const wchar_t* text) {
    if (!text) return "(null)";
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

// Takes g_mutex itself, and std::mutex cannot be locked twice by one thread, so a caller must not
// hold the lock when it records a line.
void record(std::string line) {
    std::lock_guard lock(g_mutex);
    g_log.push_back(std::move(line));
}

// Hands out a string the way COM getters do: a fresh CoTaskMemAlloc block with its terminator,
// which the caller frees with CoTaskMemFree. L"ab" takes three wide characters, 6 bytes on
// Windows.
HRESULT task_copy(const std::wstring& text, LPWSTR* out) {
    if (!out) return E_POINTER;
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    *out = copy;
    return S_OK;
}

// Returns the full length of the text, not the number of bytes copied, so a caller can ask with a
// null buffer first and come back with length + 1. With "hello" and a capacity of 4, the buffer
// receives "hel" and a terminator, and the result is 5.
std::size_t copy_out(const std::string& text, char* out, std::size_t capacity) {
    if (out && capacity) {
        const std::size_t n = std::min(text.size(), capacity - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return text.size();
}

// ---- later, on the thread that made the environment -----------------------------
// Completions come from the message loop, never from inside the call, as the
// real web view's do.

std::deque<std::function<void()>> g_tasks;
// Made by the first call to later(). Windows delivers a window's messages to the thread that
// created it, so that thread has to pump messages or no completion ever arrives.
HWND g_task_window = nullptr;
constexpr UINT kTaskMessage = WM_APP + 77;

// One message drains the whole queue, including tasks added while it runs. After two calls to
// later() the first message runs both tasks, and the second finds the queue empty and does
// nothing.
LRESULT CALLBACK task_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != kTaskMessage) return DefWindowProcW(hwnd, message, wparam, lparam);
    while (!g_tasks.empty()) {
        // The task leaves the queue before it runs, because it may call later() or pump messages
        // and so enter this function again; a task still at the front would then run twice.
        auto task = std::move(g_tasks.front());
        g_tasks.pop_front();
        task();
    }
    return 0;
}

// Queues a task and wakes the message loop. The message carries no data: it only tells task_proc
// to look at g_tasks, which is why the task is pushed before the message is posted.
void later(std::function<void()> task) {
    if (!g_task_window) {
        // The class is registered once, since g_task_window is set from then on. HWND_MESSAGE
        // makes a message-only window: it is never shown and gets no broadcasts, but it can be
        // posted to.
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = &task_proc;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"KestrovaStandInTasks";
        RegisterClassW(&window_class);
        g_task_window = CreateWindowExW(0, L"KestrovaStandInTasks", L"", 0, 0, 0, 0, 0,
                                        HWND_MESSAGE, nullptr, window_class.hInstance, nullptr);
    }
    g_tasks.push_back(std::move(task));
    PostMessageW(g_task_window, kTaskMessage, 0, 0);
}

// ---- objects ---------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE not_implemented() { return E_NOTIMPL; }

// Every entry of a table answers E_NOTIMPL until it is given a function.
template <class Vtbl>
Vtbl* new_table() {
    // Treats the table as a plain array of pointers, which works because a COM table in its C form
    // holds nothing but function pointers. The number of slots is the table's size over the size
    // of a pointer: 24 bytes and 8-byte pointers make 3 slots.
    auto* table = new Vtbl;
    auto** slots = reinterpret_cast<void**>(table);
    for (std::size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i)
        slots[i] = reinterpret_cast<void*>(&not_implemented);
    return table;
}

// An object: its table, a count and what it holds. Tables start with
// QueryInterface, AddRef and Release, as every COM table does.
template <class Interface, class Vtbl>
struct Object : Interface {
    // Starts at 1: whoever creates the object owns that reference and must either release it or
    // hand it to the caller through an out parameter.
    std::atomic<ULONG> refs{1};
    // The interfaces QueryInterface admits to besides IUnknown. An interface derived from another
    // must list its bases here as well, or a query for a base gets E_NOINTERFACE.
    std::vector<const IID*> iids;
    std::function<void()> freed;

    // Goes from the interface pointer the backend holds back to the object around it. This holds
    // only for pointers that came from this same Object type.
    static Object* of(void* self) { return static_cast<Object*>(static_cast<Interface*>(self)); }
    // One table for each kind of object, built on first use and shared by all its instances.
    // Setting an entry therefore changes objects that already exist too. The entries are lambdas
    // without captures, as they must become plain function pointers, so whatever they need comes
    // from the self pointer or from a global or static variable.
    static Vtbl* table() {
        static Vtbl* shared = [] {
            Vtbl* t = new_table<Vtbl>();
            t->QueryInterface = [](Interface* self, REFIID riid, void** out) -> HRESULT {
                // A successful query returns the same pointer for each listed interface and adds a
                // reference for the caller. Sharing the pointer works because a derived
                // interface's table begins with the entries of its base.
                Object* o = of(self);
                if (IsEqualIID(riid, IID_IUnknown)) return (*out = self, o->refs++, S_OK);
                for (const IID* iid : o->iids)
                    if (IsEqualIID(riid, *iid)) return (*out = self, o->refs++, S_OK);
                *out = nullptr;
                return E_NOINTERFACE;
            };
            t->AddRef = [](Interface* self) -> ULONG { return ++of(self)->refs; };
            t->Release = [](Interface* self) -> ULONG {
                // The new count is kept in a local variable because the object may be gone by the
                // time it is returned.
                Object* o = of(self);
                const ULONG left = --o->refs;
                if (!left) {
                    if (o->freed) o->freed();
                    delete o;
                }
                return left;
            };
            return t;
        }();
        return shared;
    }
    // Only sets the base entries. The functions particular to a kind of object come from the fill
    // functions and must be in the shared table before the backend calls them; until then they
    // answer E_NOTIMPL.
    explicit Object(std::vector<const IID*> interfaces) : iids(std::move(interfaces)) {
        this->lpVtbl = table();
    }
};

// What every call on an object the runtime closed answers: "after Close, all
// methods fail and event handlers stop running" (the controller's Close), and
// a web view whose browser process exited "automatically moves to the Closed
// state" (COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED). The code
// is the one hosts report for such calls, HRESULT_FROM_WIN32(ERROR_INVALID_STATE).
HRESULT STDMETHODCALLTYPE invalid_state() {
    record("call on a closed web view");
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
}

// From now on every call on `object` but its counting fails as above.
template <class Obj>
void close_for_good(Obj* object) {
    using Vtbl = std::remove_pointer_t<decltype(object->lpVtbl)>;
    static Vtbl* dead = [] {
        auto* table = new Vtbl;
        auto** slots = reinterpret_cast<void**>(table);
        for (std::size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i)
            slots[i] = reinterpret_cast<void*>(&invalid_state);
        table->QueryInterface = Obj::table()->QueryInterface;
        table->AddRef = Obj::table()->AddRef;
        table->Release = Obj::table()->Release;
        return table;
    }();
    object->lpVtbl = dead;
}

// Accepts null, so callers can pass on an optional handler or an empty slot without a check;
// release() does the same.
template <class Interface>
void add_ref(Interface* object) {
    if (object) object->lpVtbl->AddRef(object);
}
template <class Interface>
void release(Interface* object) {
    if (object) object->lpVtbl->Release(object);
}

// The events a web view raises, by kind; one handler each is all the backend adds.
struct Events {
    ICoreWebView2WebMessageReceivedEventHandler* web_message = nullptr;
    ICoreWebView2NewWindowRequestedEventHandler* new_window = nullptr;
    ICoreWebView2PermissionRequestedEventHandler* permission = nullptr;
    ICoreWebView2NavigationStartingEventHandler* navigation_starting = nullptr;
    ICoreWebView2ContentLoadingEventHandler* content_loading = nullptr;
    ICoreWebView2NavigationCompletedEventHandler* navigation_completed = nullptr;
    ICoreWebView2DOMContentLoadedEventHandler* dom_content_loaded = nullptr;
    ICoreWebView2WebResourceRequestedEventHandler* web_resource = nullptr;
    ICoreWebView2AcceleratorKeyPressedEventHandler* accelerator = nullptr;
    ICoreWebView2ProcessFailedEventHandler* process_failed = nullptr;
};

using Settings = Object<ICoreWebView2Settings3, ICoreWebView2Settings3Vtbl>;
using Profile = Object<ICoreWebView2Profile, ICoreWebView2ProfileVtbl>;
using View = Object<ICoreWebView2_13, ICoreWebView2_13Vtbl>;
using Controller = Object<ICoreWebView2Controller, ICoreWebView2ControllerVtbl>;
using Environment = Object<ICoreWebView2Environment, ICoreWebView2EnvironmentVtbl>;
using Response = Object<ICoreWebView2WebResourceResponse, ICoreWebView2WebResourceResponseVtbl>;

// Ties a controller to its view and the handlers registered on both. The view keeps the reference
// it was created with, so it outlives the backend. The controller's first reference is released
// once the completion handler has run, and after that only the backend's references keep it alive.
struct Page {
    // The address of the current document. load() changes it, and only when the navigation was not
    // cancelled.
    std::wstring source = L"about:blank";
    Events events;
    View* view = nullptr;
    Controller* controller = nullptr;
    // Set by Close and never cleared. load() checks it, because a navigation queued before Close
    // can still come up in the message loop afterwards.
    bool closed = false;
};
// Every page made, in order; never freed (the tests ask about them after the
// backend has gone).
std::vector<Page*> g_pages;

// Finds the page by comparing pointers, and returns null when no page has this view. The table
// functions use the result without a check, so a page must be in g_pages before its view or
// controller reaches the backend.
Page* page_of(View* view) {
    for (Page* page : g_pages)
        if (page->view == view) return page;
    return nullptr;
}
Page* page_of(Controller* controller) {
    for (Page* page : g_pages)
        if (page->controller == controller) return page;
    return nullptr;
}

// Stores a handler with a reference of its own and drops the one it replaces. Each slot holds a
// single handler, so a second registration takes the place of the first and the token can be 1
// every time.
template <class Handler>
void keep(Handler*& slot, Handler* handler, EventRegistrationToken* token) {
    release(slot);
    add_ref(handler);
    slot = handler;
    if (token) token->value = 1;
}

// Makes a new object on each call, whose one reference passes to the caller. The setters only
// write a line to the log and store nothing, so two settings objects behave alike.
Settings* new_settings() {
    auto* s = new Settings(
        {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3});
    // The table belongs to the type, not to this object, so it is filled once, and the object
    // created just above gets the entries as well.
    static bool made = false;
    if (!made) {
        made = true;
        ICoreWebView2Settings3Vtbl* t = Settings::table();
        // The comma runs record(), which returns nothing, and then yields S_OK as the result. The
        // value is logged as a number, so passing FALSE gives "put_IsScriptEnabled 0".
        t->put_IsScriptEnabled = [](ICoreWebView2Settings3*, BOOL v) -> HRESULT {
            return record("put_IsScriptEnabled " + std::to_string(v)), S_OK;
        };
        t->put_IsWebMessageEnabled = [](ICoreWebView2Settings3*, BOOL v) -> HRESULT {
            return record("put_IsWebMessageEnabled " + std::to_string(v)), S_OK;
        };
        t->put_IsStatusBarEnabled = [](ICoreWebView2Settings3*, BOOL v) -> HRESULT {
            return record("put_IsStatusBarEnabled " + std::to_string(v)), S_OK;
        };
        t->put_IsZoomControlEnabled = [](ICoreWebView2Settings3*, BOOL v) -> HRESULT {
            return record("put_IsZoomControlEnabled " + std::to_string(v)), S_OK;
        };
        t->put_AreHostObjectsAllowed = [](ICoreWebView2Settings3*, BOOL v) -> HRESULT {
            return record("put_AreHostObjectsAllowed " + std::to_string(v)), S_OK;
        };
        t->put_AreDefaultContextMenusEnabled = [](ICoreWebView2Settings3*, BOOL v) -> HRESULT {
            return record("put_AreDefaultContextMenusEnabled " + std::to_string(v)), S_OK;
        };
        t->put_AreDevToolsEnabled = [](ICoreWebView2Settings3*, BOOL v) -> HRESULT {
            return record("put_AreDevToolsEnabled " + std::to_string(v)), S_OK;
        };
        t->put_AreBrowserAcceleratorKeysEnabled = [](ICoreWebView2Settings3*, BOOL v) -> HRESULT {
            return record("put_AreBrowserAcceleratorKeysEnabled " + std::to_string(v)), S_OK;
        };
    }
    return s;
}

Profile* new_profile() {
    // The caller owns the reference. The table entry is set again on each call, always to the same
    // function, so repeating it changes nothing.
    auto* p = new Profile({&IID_ICoreWebView2Profile});
    Profile::table()->put_PreferredColorScheme =
        [](ICoreWebView2Profile*, COREWEBVIEW2_PREFERRED_COLOR_SCHEME scheme) -> HRESULT {
        return record("put_PreferredColorScheme " + std::to_string(int(scheme))), S_OK;
    };
    return p;
}

// While set, scripts run but their completions wait (a busy page), by page.
bool g_hold_scripts = false;
std::vector<std::pair<Page*, std::function<void()>>> g_held_scripts;

// Addresses that cannot be reached, by prefix, with the status a failed
// navigation to one reports.
std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_ERROR_STATUS>> g_unreachable;
// Held as UTF-8, so its size is the number logged beside NavigateToString and the length
// stand_in_html returns.
std::string g_last_html;  // what NavigateToString was given last

// The navigation being raised; its events are raised one after another, each
// handler called and done before the next.
struct Navigation {
    // The address the starting event reports. It is a copy, so it stays readable after load() has
    // moved its own string into the page.
    std::wstring uri;
    BOOL cancel = FALSE;
    BOOL success = TRUE;
    COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
};
// Global because the functions in the tables cannot capture anything. The event arguments hold no
// data of their own: their getters read this variable, so they describe whichever navigation was
// raised last.
Navigation g_navigation;

using StartingArgs =
    Object<ICoreWebView2NavigationStartingEventArgs, ICoreWebView2NavigationStartingEventArgsVtbl>;
using LoadingArgs =
    Object<ICoreWebView2ContentLoadingEventArgs, ICoreWebView2ContentLoadingEventArgsVtbl>;
using CompletedArgs = Object<ICoreWebView2NavigationCompletedEventArgs2,
                             ICoreWebView2NavigationCompletedEventArgs2Vtbl>;

// Called at the start of each load, but does its work only once. The getters look at g_navigation
// when they are called, so one set of functions serves every navigation.
void fill_navigation_tables() {
    static bool made = false;
    if (made) return;
    made = true;
    ICoreWebView2NavigationStartingEventArgsVtbl* starting = StartingArgs::table();
    starting->get_Uri = [](ICoreWebView2NavigationStartingEventArgs*, LPWSTR* out) -> HRESULT {
        return task_copy(g_navigation.uri, out);
    };
    // The host's way to stop a load: load() looks at this flag as soon as the starting handler
    // returns.
    starting->put_Cancel = [](ICoreWebView2NavigationStartingEventArgs*, BOOL v) -> HRESULT {
        return g_navigation.cancel = v, S_OK;
    };
    starting->get_Cancel = [](ICoreWebView2NavigationStartingEventArgs*, BOOL* v) -> HRESULT {
        return *v = g_navigation.cancel, S_OK;
    };
    LoadingArgs::table()->get_IsErrorPage = [](ICoreWebView2ContentLoadingEventArgs*,
                                               BOOL* v) -> HRESULT {
        // The document counts as an error page exactly when the navigation failed. load()
        // therefore has to settle success before it raises the content event.
        return *v = !g_navigation.success, S_OK;
    };
    ICoreWebView2NavigationCompletedEventArgs2Vtbl* completed = CompletedArgs::table();
    completed->get_IsSuccess = [](ICoreWebView2NavigationCompletedEventArgs2*, BOOL* v) -> HRESULT {
        return *v = g_navigation.success, S_OK;
    };
    completed->get_WebErrorStatus = [](ICoreWebView2NavigationCompletedEventArgs2*,
                                       COREWEBVIEW2_WEB_ERROR_STATUS* v) -> HRESULT {
        return *v = g_navigation.status, S_OK;
    };
    // No response at all: no status.
    completed->get_HttpStatusCode = [](ICoreWebView2NavigationCompletedEventArgs2*,
                                       int* v) -> HRESULT { return *v = 0, S_OK; };
}

// Raises the end of the navigation from what g_navigation holds, so success and status must be set
// before the call. The arguments are made even without a listener and released either way.
void completed(Page* page) {
    auto* view = reinterpret_cast<ICoreWebView2*>(page->view);
    auto* args = new CompletedArgs({&IID_ICoreWebView2NavigationCompletedEventArgs,
                                    &IID_ICoreWebView2NavigationCompletedEventArgs2});
    if (auto* h = page->events.navigation_completed)
        h->lpVtbl->Invoke(h, view,
                          reinterpret_cast<ICoreWebView2NavigationCompletedEventArgs*>(args));
    release(args);
}

// What a page's load looks like from the host: the navigation starting (the
// host may cancel it), a new document (the runtime's error page for an
// address that cannot be reached), its DOMContentLoaded, the end of the
// navigation.
void load(Page* page, std::wstring uri) {
    // Runs all the events of one navigation before it returns. Each handler pointer is read from
    // the page just before its call: if a handler closes the web view, the later slots are null
    // and their events are skipped.
    if (page->closed) return;
    fill_navigation_tables();
    auto* view = reinterpret_cast<ICoreWebView2*>(page->view);
    // Replaces the whole record, which also puts cancel, success and status back to their
    // defaults. Without this a cancelled navigation would leave the next one cancelled too.
    g_navigation = {uri};
    if (auto* h = page->events.navigation_starting) {
        auto* args = new StartingArgs({&IID_ICoreWebView2NavigationStartingEventArgs});
        h->lpVtbl->Invoke(h, view, args);
        release(args);
    }
    if (g_navigation.cancel) {
        // The page stays; the navigation ends as cancelled.
        record("Cancelled " + narrow(uri.c_str()));
        // A cancelled navigation still ends with a completed event, marked as failed, but raises
        // no content or DOM event and leaves the page's source as it was.
        g_navigation.success = FALSE;
        g_navigation.status = COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED;
        completed(page);
        return;
    }
    for (const auto& [prefix, status] : g_unreachable) {
        if (uri.rfind(prefix, 0) == 0) {
            g_navigation.success = FALSE;
            g_navigation.status = status;
        }
    }
    record((g_navigation.success ? "Load " : "Fail ") + narrow(uri.c_str()));
    // Set before the content event, so a handler that asks for the source already sees the new
    // address. An address that failed becomes the source as well, and a reload tries it again.
    page->source = std::move(uri);
    auto* loading = new LoadingArgs({&IID_ICoreWebView2ContentLoadingEventArgs});
    if (auto* h = page->events.content_loading) h->lpVtbl->Invoke(h, view, loading);
    release(loading);
    // This event passes null for its arguments, on failed loads as well as good ones, so a
    // listener has only the sender to go by.
    if (auto* h = page->events.dom_content_loaded) h->lpVtbl->Invoke(h, view, nullptr);
    completed(page);
}

void fill_view_table() {
    ICoreWebView2_13Vtbl* t = View::table();
    t->get_Settings = [](ICoreWebView2_13*, ICoreWebView2Settings** out) -> HRESULT {
        *out = reinterpret_cast<ICoreWebView2Settings*>(new_settings());
        return S_OK;
    };
    t->get_Profile = [](ICoreWebView2_13*, ICoreWebView2Profile** out) -> HRESULT {
        *out = new_profile();
        return S_OK;
    };
    t->get_Source = [](ICoreWebView2_13* self, LPWSTR* out) -> HRESULT {
        return task_copy(page_of(View::of(self))->source, out);
    };
    t->Navigate = [](ICoreWebView2_13* self, LPCWSTR uri) -> HRESULT {
        record("Navigate " + narrow(uri));
        Page* page = page_of(View::of(self));
        later([page, target = std::wstring(uri)] { load(page, target); });
        return S_OK;
    };
    t->NavigateToString = [](ICoreWebView2_13* self, LPCWSTR html) -> HRESULT {
        g_last_html = narrow(html);
        record("NavigateToString " + std::to_string(g_last_html.size()));
        // Its document is about:blank to the page and to Source.
        Page* page = page_of(View::of(self));
        later([page] { load(page, L"about:blank"); });
        return S_OK;
    };
    t->Reload = [](ICoreWebView2_13* self) -> HRESULT {
        record("Reload");
        Page* page = page_of(View::of(self));
        later([page] { load(page, page->source); });
        return S_OK;
    };
    t->add_NavigationStarting = [](ICoreWebView2_13* self,
                                   ICoreWebView2NavigationStartingEventHandler* h,
                                   EventRegistrationToken* token) -> HRESULT {
        keep(page_of(View::of(self))->events.navigation_starting, h, token);
        return S_OK;
    };
    t->AddScriptToExecuteOnDocumentCreated =
        [](ICoreWebView2_13*, LPCWSTR script,
           ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) -> HRESULT {
        std::string text = narrow(script);
        // The page API says so in its first lines; the page-state script
        // sends the action message.
        const char* kind = text.find("__KESTROVA__") != std::string::npos ? "page-api"
                           : text.find("\"kestrova\":\"action\"") != std::string::npos
                               ? "page-state"
                               : "other";
        record(std::string("AddScriptToExecuteOnDocumentCreated ") + kind);
        if (done) {
            add_ref(done);
            later([done] {
                done->lpVtbl->Invoke(done, S_OK, L"1");
                release(done);
            });
        }
        return S_OK;
    };
    t->ExecuteScript = [](ICoreWebView2_13* self, LPCWSTR script,
                          ICoreWebView2ExecuteScriptCompletedHandler* done) -> HRESULT {
        std::string text = narrow(script);
        record("ExecuteScript " + std::to_string(text.size()));
        {
            std::lock_guard lock(g_mutex);
            g_scripts.push_back(std::move(text));
        }
        if (done) {
            add_ref(done);
            std::function<void()> complete = [done] {
                done->lpVtbl->Invoke(done, S_OK, L"null");
                release(done);
            };
            if (g_hold_scripts)
                g_held_scripts.emplace_back(page_of(View::of(self)), std::move(complete));
            else
                later(std::move(complete));
        }
        return S_OK;
    };
    t->PostWebMessageAsString = [](ICoreWebView2_13*, LPCWSTR text) -> HRESULT {
        return record("PostWebMessageAsString " + narrow(text)), S_OK;
    };
    t->PostWebMessageAsJson = [](ICoreWebView2_13*, LPCWSTR text) -> HRESULT {
        return record("PostWebMessageAsJson " + narrow(text)), S_OK;
    };
    t->OpenDevToolsWindow = [](ICoreWebView2_13*) -> HRESULT {
        return record("OpenDevToolsWindow"), S_OK;
    };
    t->AddWebResourceRequestedFilter = [](ICoreWebView2_13*, LPCWSTR uri,
                                          COREWEBVIEW2_WEB_RESOURCE_CONTEXT) -> HRESULT {
        return record("AddWebResourceRequestedFilter " + narrow(uri)), S_OK;
    };
    t->add_WebMessageReceived = [](ICoreWebView2_13* self,
                                   ICoreWebView2WebMessageReceivedEventHandler* h,
                                   EventRegistrationToken* token) -> HRESULT {
        keep(page_of(View::of(self))->events.web_message, h, token);
        return S_OK;
    };
    t->add_NewWindowRequested = [](ICoreWebView2_13* self,
                                   ICoreWebView2NewWindowRequestedEventHandler* h,
                                   EventRegistrationToken* token) -> HRESULT {
        keep(page_of(View::of(self))->events.new_window, h, token);
        return S_OK;
    };
    t->add_PermissionRequested = [](ICoreWebView2_13* self,
                                    ICoreWebView2PermissionRequestedEventHandler* h,
                                    EventRegistrationToken* token) -> HRESULT {
        keep(page_of(View::of(self))->events.permission, h, token);
        return S_OK;
    };
    t->add_ContentLoading = [](ICoreWebView2_13* self, ICoreWebView2ContentLoadingEventHandler* h,
                               EventRegistrationToken* token) -> HRESULT {
        keep(page_of(View::of(self))->events.content_loading, h, token);
        return S_OK;
    };
    t->add_NavigationCompleted = [](ICoreWebView2_13* self,
                                    ICoreWebView2NavigationCompletedEventHandler* h,
                                    EventRegistrationToken* token) -> HRESULT {
        keep(page_of(View::of(self))->events.navigation_completed, h, token);
        return S_OK;
    };
    t->add_DOMContentLoaded = [](ICoreWebView2_13* self,
                                 ICoreWebView2DOMContentLoadedEventHandler* h,
                                 EventRegistrationToken* token) -> HRESULT {
        keep(page_of(View::of(self))->events.dom_content_loaded, h, token);
        return S_OK;
    };
    t->add_ProcessFailed = [](ICoreWebView2_13* self, ICoreWebView2ProcessFailedEventHandler* h,
                              EventRegistrationToken* token) -> HRESULT {
        keep(page_of(View::of(self))->events.process_failed, h, token);
        return S_OK;
    };
    t->add_WebResourceRequested = [](ICoreWebView2_13* self,
                                     ICoreWebView2WebResourceRequestedEventHandler* h,
                                     EventRegistrationToken* token) -> HRESULT {
        keep(page_of(View::of(self))->events.web_resource, h, token);
        return S_OK;
    };
}

void fill_controller_table() {
    ICoreWebView2ControllerVtbl* t = Controller::table();
    t->put_Bounds = [](ICoreWebView2Controller*, RECT r) -> HRESULT {
        return record("put_Bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
                      std::to_string(r.right) + " " + std::to_string(r.bottom)),
               S_OK;
    };
    t->put_IsVisible = [](ICoreWebView2Controller*, BOOL v) -> HRESULT {
        return record("put_IsVisible " + std::to_string(v)), S_OK;
    };
    t->NotifyParentWindowPositionChanged = [](ICoreWebView2Controller*) -> HRESULT { return S_OK; };
    t->MoveFocus = [](ICoreWebView2Controller*, COREWEBVIEW2_MOVE_FOCUS_REASON) -> HRESULT {
        return S_OK;
    };
    t->get_CoreWebView2 = [](ICoreWebView2Controller* self, ICoreWebView2** out) -> HRESULT {
        Page* page = page_of(Controller::of(self));
        add_ref(page->view);
        *out = reinterpret_cast<ICoreWebView2*>(page->view);
        return S_OK;
    };
    t->add_AcceleratorKeyPressed = [](ICoreWebView2Controller* self,
                                      ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                      EventRegistrationToken* token) -> HRESULT {
        keep(page_of(Controller::of(self))->events.accelerator, h, token);
        return S_OK;
    };
    t->Close = [](ICoreWebView2Controller* self) -> HRESULT {
        Page* page = page_of(Controller::of(self));
        record("Close");
        page->closed = true;
        // A closed web view raises nothing more.
        Events gone = std::exchange(page->events, Events{});
        release(gone.web_message);
        release(gone.new_window);
        release(gone.permission);
        release(gone.navigation_starting);
        release(gone.content_loading);
        release(gone.navigation_completed);
        release(gone.dom_content_loaded);
        release(gone.web_resource);
        release(gone.accelerator);
        release(gone.process_failed);
        return S_OK;
    };
}

// Made when an environment is first delivered and shared by all later requests. Its first
// reference is never released, so it lasts as long as the process.
Environment* g_environment = nullptr;

void fill_environment_table() {
    ICoreWebView2EnvironmentVtbl* t = Environment::table();
    t->CreateCoreWebView2Controller =
        [](ICoreWebView2Environment*, HWND parent,
           ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) -> HRESULT {
        wchar_t title[256] = L"";
        GetWindowTextW(parent, title, 256);
        record("CreateCoreWebView2Controller " + narrow(title));
        add_ref(done);
        later([done] {
            std::string fail;
            {
                std::lock_guard lock(g_mutex);
                fail = g_fail;
            }
            if (fail == "controller") {
                done->lpVtbl->Invoke(done, E_FAIL, nullptr);
            } else {
                auto* page = new Page();
                page->view =
                    new View({&IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_13});
                page->controller = new Controller({&IID_ICoreWebView2Controller});
                g_pages.push_back(page);
                record("new controller " + std::to_string(g_pages.size()));
                // The page keeps its reference: a controller freed while its
                // page is still listed would have its address taken by the
                // next one, and calls on that would find the old page.
                done->lpVtbl->Invoke(done, S_OK, page->controller);
            }
            release(done);
        });
        return S_OK;
    };
    t->CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* content, int status,
                                      LPCWSTR reason, LPCWSTR headers,
                                      ICoreWebView2WebResourceResponse** out) -> HRESULT {
        std::string body;
        if (content) {
            char buffer[4096];
            ULONG read = 0;
            while (SUCCEEDED(content->lpVtbl->Read(content, buffer, sizeof(buffer), &read)) && read)
                body.append(buffer, read);
        }
        std::string line = "CreateWebResourceResponse " + std::to_string(status) + " " +
                           narrow(reason) + " [" + narrow(headers) + "] " +
                           std::to_string(body.size()) + " bytes";
        record(line);
        *out = new Response({&IID_ICoreWebView2WebResourceResponse});
        return S_OK;
    };
}

// Must run before the first view, controller or environment goes out, so the environment's entry
// point calls it first. The settings, profile and event tables are filled where their objects are
// made.
void fill_tables() {
    static bool done = false;
    if (done) return;
    done = true;
    fill_view_table();
    fill_controller_table();
    fill_environment_table();
}

// The newest page, even if it has been closed. A closed page has no handlers and load() refuses
// it, so the test calls then report that there is no listener or do nothing. Null when no page was
// ever made.
Page* current_page() { return g_pages.empty() ? nullptr : g_pages.back(); }

}  // namespace

// ---- the loader's entry points ----------------------------------------------------

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    // Recorded before the lock is taken, since record() locks the same mutex.
    record("GetAvailableCoreWebView2BrowserVersionString");
    std::lock_guard lock(g_mutex);
    if (g_fail == "version") {
        *version = nullptr;
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    return task_copy(L"156.0.0.0 stand-in", version);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    fill_tables();
    std::string line = "CreateCoreWebView2EnvironmentWithOptions " + narrow(user_data);
    if (options) {
        LPWSTR target = nullptr;
        if (SUCCEEDED(options->lpVtbl->get_TargetCompatibleBrowserVersion(options, &target))) {
            line += " target=" + narrow(target);
            CoTaskMemFree(target);
        }
    }
    // The schemes the options register, as the runtime reads them.
    ICoreWebView2EnvironmentOptions4* options4 = nullptr;
    if (options &&
        SUCCEEDED(options->lpVtbl->QueryInterface(options, IID_ICoreWebView2EnvironmentOptions4,
                                                  reinterpret_cast<void**>(&options4)))) {
        UINT32 count = 0;
        ICoreWebView2CustomSchemeRegistration** schemes = nullptr;
        if (SUCCEEDED(options4->lpVtbl->GetCustomSchemeRegistrations(options4, &count, &schemes))) {
            for (UINT32 i = 0; i < count; ++i) {
                LPWSTR name = nullptr;
                BOOL secure = FALSE, authority = FALSE;
                schemes[i]->lpVtbl->get_SchemeName(schemes[i], &name);
                schemes[i]->lpVtbl->get_TreatAsSecure(schemes[i], &secure);
                schemes[i]->lpVtbl->get_HasAuthorityComponent(schemes[i], &authority);
                line += " scheme=" + narrow(name) + (secure ? ",secure" : "") +
                        (authority ? ",authority" : "");
                CoTaskMemFree(name);
                release(schemes[i]);
            }
            CoTaskMemFree(schemes);
        }
        release(options4);
    }
    record(line);
    std::string fail;
    {
        std::lock_guard lock(g_mutex);
        fail = g_fail;
    }
    add_ref(done);
    later([done, fail] {
        if (fail == "environment") {
            done->lpVtbl->Invoke(done, E_FAIL, nullptr);
        } else {
            if (!g_environment) {
                g_environment = new Environment({&IID_ICoreWebView2Environment});
                record("new environment");
            }
            done->lpVtbl->Invoke(done, S_OK, g_environment);
        }
        release(done);
    });
    return S_OK;
}

// ---- what the tests ask -------------------------------------------------------------

// The step that fails from now on: "version", "environment", "controller", or
// "" for none.
extern "C" __declspec(dllexport) void stand_in_fail(const char* step) {
    // Holds until the next call, across stand_in_reset too. Null means the same as an empty
    // string, and a name that no step compares with makes nothing fail.
    std::lock_guard lock(g_mutex);
    g_fail = step ? step : "";
}

// Forgets what was recorded.
extern "C" __declspec(dllexport) void stand_in_reset() {
    std::lock_guard lock(g_mutex);
    g_log.clear();
    g_scripts.clear();
    g_unreachable.clear();
    g_last_html.clear();
    g_hold_scripts = false;
    g_held_scripts.clear();
}

// The calls recorded, one a line; the length of the whole text.
extern "C" __declspec(dllexport) std::size_t stand_in_log(char* out, std::size_t capacity) {
    std::lock_guard lock(g_mutex);
    std::string text;
    // Every line ends with a newline, the last one included: "Reload" and "Close" give 13
    // characters, so a buffer of 14 holds them with the terminator.
    for (const std::string& line : g_log) text += line + "\n";
    return copy_out(text, out, capacity);
}

// ExecuteScript's script number `index`; SIZE_MAX when there is none.
extern "C" __declspec(dllexport) std::size_t
    stand_in_script(std::size_t index, char* out, std::size_t capacity) {
    std::lock_guard lock(g_mutex);
    // SIZE_MAX cannot be mistaken for a length, whereas 0 would also be the answer for an empty
    // script. Numbers start again at 0 after stand_in_reset.
    if (index >= g_scripts.size()) return SIZE_MAX;
    return copy_out(g_scripts[index], out, capacity);
}

// How many web views have been made; the calls below go to the newest.
extern "C" __declspec(dllexport) int stand_in_pages() { return int(g_pages.size()); }

// The newest web view's top document becomes `uri`.
extern "C" __declspec(dllexport) void stand_in_load(const wchar_t* uri) {
    // Loads directly and not through the task queue, so all the events have been raised when this
    // returns. The handlers run on the calling thread.
    if (Page* page = current_page()) load(page, uri);
}

// Navigations to addresses starting with `prefix` fail with `status` from
// now on (the network, the name service, the server); a status of -1 makes
// them reachable again.
extern "C" __declspec(dllexport) void stand_in_unreachable(const wchar_t* prefix, int status) {
    std::erase_if(g_unreachable, [&](const auto& entry) { return entry.first == prefix; });
    if (status >= 0)
        g_unreachable.emplace_back(prefix, static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(status));
}

// The page reloads itself (location.reload(): its button, the Reload item's
// script): a navigation to its own address, as the runtime raises it.
extern "C" __declspec(dllexport) void stand_in_page_reload() {
    if (Page* page = current_page()) {
        // Goes straight to load(), so the log gets a "Load" or "Fail" line but no "Reload", which
        // appears only when the backend itself asks for one.
        const std::wstring source = page->source;
        load(page, source);
    }
}

extern "C" __declspec(dllexport) std::size_t stand_in_html(char* out, std::size_t capacity) {
    // The text stays available until the next NavigateToString or stand_in_reset, even if the page
    // has since gone elsewhere.
    return copy_out(g_last_html, out, capacity);
}

namespace {

struct MessageArgs {
    // The address the message claims to come from and its text, as the two getters report them.
    // The address is the test's choice and need not match the page's own source.
    std::wstring source, text;
};
using MessageArgsObject =
    Object<ICoreWebView2WebMessageReceivedEventArgs, ICoreWebView2WebMessageReceivedEventArgsVtbl>;

}  // namespace

// A web message from a document at `source` (the top document or a frame);
// false when the page has no listener.
extern "C" __declspec(dllexport) bool stand_in_web_message(const wchar_t* source,
                                                           const wchar_t* text) {
    Page* page = current_page();
    // Close empties the handler slots, so a closed page also gives false. True means only that the
    // listener was called, not that it accepted the message.
    if (!page || !page->events.web_message) return false;
    // Static so that the table functions, which cannot capture, can still reach it. It holds one
    // message at a time: arguments kept after the call would show the next message. The other
    // event functions below keep their state the same way.
    static MessageArgs current;
    current = {source, text};
    ICoreWebView2WebMessageReceivedEventArgsVtbl* t = MessageArgsObject::table();
    t->get_Source = [](ICoreWebView2WebMessageReceivedEventArgs*, LPWSTR* out) -> HRESULT {
        return task_copy(current.source, out);
    };
    t->TryGetWebMessageAsString = [](ICoreWebView2WebMessageReceivedEventArgs*,
                                     LPWSTR* out) -> HRESULT {
        return task_copy(current.text, out);
    };
    auto* args = new MessageArgsObject({&IID_ICoreWebView2WebMessageReceivedEventArgs});
    auto* h = page->events.web_message;
    h->lpVtbl->Invoke(h, reinterpret_cast<ICoreWebView2*>(page->view), args);
    // Frees the arguments unless the handler took a reference of its own.
    release(args);
    return true;
}

namespace {

struct NewWindowState {
    std::wstring uri;
    // Stays FALSE unless the handler sets it, and that is what leaves the request to the runtime.
    BOOL handled = FALSE;
    bool new_window = false;
};
using NewWindowArgs =
    Object<ICoreWebView2NewWindowRequestedEventArgs, ICoreWebView2NewWindowRequestedEventArgsVtbl>;

}  // namespace

// A page asks for a new window at `uri`: 1 when the host handled it without a
// web view, 0 when it was left to the runtime, 2 when it gave a web view, -1
// without a listener.
extern "C" __declspec(dllexport) int stand_in_new_window(const wchar_t* uri) {
    Page* page = current_page();
    if (!page || !page->events.new_window) return -1;
    static NewWindowState state;
    // Starts each request afresh; otherwise an answer given to the previous one would carry over
    // to a handler that sets nothing.
    state = {uri, FALSE, false};
    ICoreWebView2NewWindowRequestedEventArgsVtbl* t = NewWindowArgs::table();
    t->get_Uri = [](ICoreWebView2NewWindowRequestedEventArgs*, LPWSTR* out) -> HRESULT {
        return task_copy(state.uri, out);
    };
    t->put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs*, BOOL handled) -> HRESULT {
        state.handled = handled;
        return S_OK;
    };
    t->put_NewWindow = [](ICoreWebView2NewWindowRequestedEventArgs*, ICoreWebView2*) -> HRESULT {
        // Only the fact that a web view was given is noted; the pointer is not stored and no
        // reference is taken.
        state.new_window = true;
        return S_OK;
    };
    auto* args = new NewWindowArgs({&IID_ICoreWebView2NewWindowRequestedEventArgs});
    auto* h = page->events.new_window;
    h->lpVtbl->Invoke(h, reinterpret_cast<ICoreWebView2*>(page->view), args);
    release(args);
    // Tested first, because a host that supplies a web view may mark the request as handled too:
    // both together give 2, not 1.
    if (state.new_window) return 2;
    return state.handled ? 1 : 0;
}

namespace {

struct PermissionState {
    COREWEBVIEW2_PERMISSION_KIND kind{};
    // Stays at the default when the handler leaves the request alone, so an untouched request
    // returns 0.
    COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};
using PermissionArgs = Object<ICoreWebView2PermissionRequestedEventArgs,
                              ICoreWebView2PermissionRequestedEventArgsVtbl>;

}  // namespace

// A page asks for permission `kind`: the state the host set (0 default, 1
// allow, 2 deny), -1 without a listener.
extern "C" __declspec(dllexport) int stand_in_permission(int kind) {
    Page* page = current_page();
    if (!page || !page->events.permission) return -1;
    static PermissionState state;
    state = {COREWEBVIEW2_PERMISSION_KIND(kind), COREWEBVIEW2_PERMISSION_STATE_DEFAULT};
    ICoreWebView2PermissionRequestedEventArgsVtbl* t = PermissionArgs::table();
    t->get_PermissionKind = [](ICoreWebView2PermissionRequestedEventArgs*,
                               COREWEBVIEW2_PERMISSION_KIND* out) -> HRESULT {
        *out = state.kind;
        return S_OK;
    };
    t->get_Uri = [](ICoreWebView2PermissionRequestedEventArgs*, LPWSTR* out) -> HRESULT {
        // The request always comes from the top document's address. The page was checked above, so
        // there is one here while the handler runs.
        return task_copy(current_page()->source, out);
    };
    t->put_State = [](ICoreWebView2PermissionRequestedEventArgs*,
                      COREWEBVIEW2_PERMISSION_STATE value) -> HRESULT {
        state.state = value;
        return S_OK;
    };
    auto* args = new PermissionArgs({&IID_ICoreWebView2PermissionRequestedEventArgs});
    auto* h = page->events.permission;
    h->lpVtbl->Invoke(h, reinterpret_cast<ICoreWebView2*>(page->view), args);
    release(args);
    return int(state.state);
}

namespace {

struct KeyState {
    UINT key = 0;
    // Set by the handler; TRUE keeps the key from the page.
    BOOL handled = FALSE;
};
using KeyArgs = Object<ICoreWebView2AcceleratorKeyPressedEventArgs,
                       ICoreWebView2AcceleratorKeyPressedEventArgsVtbl>;

}  // namespace

// A key goes down while the page has the focus: 1 when the host handled it,
// 0 when it goes on to the page, -1 without a listener.
extern "C" __declspec(dllexport) int stand_in_key(UINT key) {
    Page* page = current_page();
    if (!page || !page->events.accelerator) return -1;
    static KeyState state;
    state = {key, FALSE};
    ICoreWebView2AcceleratorKeyPressedEventArgsVtbl* t = KeyArgs::table();
    // Always a key going down; releases and system keys are not raised here.
    t->get_KeyEventKind = [](ICoreWebView2AcceleratorKeyPressedEventArgs*,
                             COREWEBVIEW2_KEY_EVENT_KIND* out) -> HRESULT {
        *out = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
        return S_OK;
    };
    t->get_VirtualKey = [](ICoreWebView2AcceleratorKeyPressedEventArgs*, UINT* out) -> HRESULT {
        *out = state.key;
        return S_OK;
    };
    t->put_Handled = [](ICoreWebView2AcceleratorKeyPressedEventArgs*, BOOL handled) -> HRESULT {
        state.handled = handled;
        return S_OK;
    };
    auto* args = new KeyArgs({&IID_ICoreWebView2AcceleratorKeyPressedEventArgs});
    auto* h = page->events.accelerator;
    // The sender is the controller, as this event belongs to it, where the other events pass the
    // view.
    h->lpVtbl->Invoke(h, page->controller, args);
    release(args);
    return state.handled ? 1 : 0;
}

namespace {

struct ResourceState {
    std::wstring uri;
    // Becomes true through put_Response and stays false if the handler returns without answering.
    bool answered = false;
};
using ResourceRequest =
    Object<ICoreWebView2WebResourceRequest, ICoreWebView2WebResourceRequestVtbl>;
using ResourceArgs = Object<ICoreWebView2WebResourceRequestedEventArgs,
                            ICoreWebView2WebResourceRequestedEventArgsVtbl>;

}  // namespace

// The page requests `uri` through a filter: whether the host answered it
// (CreateWebResourceResponse's line in the log says how); false without a
// listener.
extern "C" __declspec(dllexport) bool stand_in_resource(const wchar_t* uri) {
    Page* page = current_page();
    if (!page || !page->events.web_resource) return false;
    static ResourceState state;
    state = {uri, false};
    ResourceRequest::table()->get_Uri = [](ICoreWebView2WebResourceRequest*,
                                           LPWSTR* out) -> HRESULT {
        return task_copy(state.uri, out);
    };
    ICoreWebView2WebResourceRequestedEventArgsVtbl* t = ResourceArgs::table();
    // Each call makes a new request object, which the caller must release. All of them read the
    // address from the shared state.
    t->get_Request = [](ICoreWebView2WebResourceRequestedEventArgs*,
                        ICoreWebView2WebResourceRequest** out) -> HRESULT {
        *out = new ResourceRequest({&IID_ICoreWebView2WebResourceRequest});
        return S_OK;
    };
    t->put_Response = [](ICoreWebView2WebResourceRequestedEventArgs*,
                         ICoreWebView2WebResourceResponse*) -> HRESULT {
        // Records that an answer was given and takes no reference to it, so the response lives
        // only as long as the backend holds it.
        state.answered = true;
        return S_OK;
    };
    auto* args = new ResourceArgs({&IID_ICoreWebView2WebResourceRequestedEventArgs});
    auto* h = page->events.web_resource;
    h->lpVtbl->Invoke(h, reinterpret_cast<ICoreWebView2*>(page->view), args);
    release(args);
    return state.answered;
}

namespace {

struct FailureState {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    COREWEBVIEW2_PROCESS_FAILED_REASON reason = COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
};
// ICoreWebView2ProcessFailedEventArgs2 (SDK 1.0.818.41 on) adds the reason and
// the exit code to the kind.
using FailedArgs =
    Object<ICoreWebView2ProcessFailedEventArgs2, ICoreWebView2ProcessFailedEventArgs2Vtbl>;

// The runtime's error page for a page whose render process exited: a new
// document at the same address, which Reload replaces.
void error_document(Page* page) {
    if (page->closed) return;
    fill_navigation_tables();
    g_navigation = {page->source};
    g_navigation.success = FALSE;
    record("Error page " + narrow(page->source.c_str()));
    auto* loading = new LoadingArgs({&IID_ICoreWebView2ContentLoadingEventArgs});
    if (auto* h = page->events.content_loading)
        h->lpVtbl->Invoke(h, reinterpret_cast<ICoreWebView2*>(page->view), loading);
    release(loading);
    g_navigation.success = TRUE;
}

}  // namespace

// One of the runtime's processes failed, as COREWEBVIEW2_PROCESS_FAILED_KIND
// documents it: `kind` is raised as ProcessFailed (with `reason`) to each web
// view it concerns ("for each WebView2 control associated with the crashed
// process", the process-related events guide); the number of handlers it
// reached.
//   BROWSER_PROCESS_EXITED: every web view of the environment hears of it
//     and "automatically moves to the Closed state"; "the app has to
//     recreate a new WebView to recover". The environment goes with its
//     browser process: the next CreateCoreWebView2EnvironmentWithOptions
//     makes a new one.
//   RENDER_PROCESS_EXITED: the newest web view's main frame; "a new render
//     process is created automatically and navigated to an error page",
//     and "Reload" may recover it.
//   RENDER_PROCESS_UNRESPONSIVE: the newest web view's main frame; raised
//     "every few seconds until the process becomes responsive again" (a
//     test calls this again).
//   Other kinds (frame renderer, GPU, utility, ...): raised, and the runtime
//     recovers by itself; nothing else changes.
extern "C" __declspec(dllexport) int stand_in_process_failed(int kind, int reason) {
    static FailureState current;
    current = {static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind),
               static_cast<COREWEBVIEW2_PROCESS_FAILED_REASON>(reason)};
    ICoreWebView2ProcessFailedEventArgs2Vtbl* t = FailedArgs::table();
    t->get_ProcessFailedKind = [](ICoreWebView2ProcessFailedEventArgs2*,
                                  COREWEBVIEW2_PROCESS_FAILED_KIND* out) -> HRESULT {
        return *out = current.kind, S_OK;
    };
    t->get_Reason = [](ICoreWebView2ProcessFailedEventArgs2*,
                       COREWEBVIEW2_PROCESS_FAILED_REASON* out) -> HRESULT {
        return *out = current.reason, S_OK;
    };
    // "Always STILL_ACTIVE (259)" while unresponsive.
    t->get_ExitCode = [](ICoreWebView2ProcessFailedEventArgs2*, int* out) -> HRESULT {
        return *out = current.kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE
                          ? 259
                          : -1,
               S_OK;
    };
    const bool browser = current.kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    std::vector<Page*> pages;
    for (Page* page : g_pages)
        if (!page->closed && (browser || page == current_page())) pages.push_back(page);
    record("ProcessFailed " + std::to_string(kind));
    // The documentation does not say whether ExecuteScript completes for a
    // document whose process ended; the stand-in takes the worst case: the
    // completions it had waiting never come.
    if (current.kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED || browser) {
        const std::size_t before = g_held_scripts.size();
        std::erase_if(g_held_scripts, [&](const auto& held) {
            return std::find(pages.begin(), pages.end(), held.first) != pages.end();
        });
        if (before != g_held_scripts.size())
            record("ExecuteScript completions lost " +
                   std::to_string(before - g_held_scripts.size()));
    }
    if (current.kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED && !pages.empty())
        later([page = pages.back()] { error_document(page); });
    int reached = 0;
    for (Page* page : pages) {
        ICoreWebView2ProcessFailedEventHandler* h = page->events.process_failed;
        if (browser) {
            // Closed before the host hears of it: nothing more is raised, and
            // every call fails.
            page->closed = true;
            page->events = Events{};
            close_for_good(page->view);
            close_for_good(page->controller);
        }
        if (!h) continue;
        auto* args = new FailedArgs(
            {&IID_ICoreWebView2ProcessFailedEventArgs, &IID_ICoreWebView2ProcessFailedEventArgs2});
        h->lpVtbl->Invoke(h, reinterpret_cast<ICoreWebView2*>(page->view),
                          reinterpret_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
        release(args);
        ++reached;
        if (browser) release(h);
    }
    if (browser && g_environment) {
        close_for_good(g_environment);
        g_environment = nullptr;
    }
    return reached;
}

// While `hold`, ExecuteScript's completions wait; when it ends they come.
extern "C" __declspec(dllexport) void stand_in_hold_scripts(bool hold) {
    g_hold_scripts = hold;
    if (hold) return;
    for (auto& held : std::exchange(g_held_scripts, {})) later(std::move(held.second));
}
