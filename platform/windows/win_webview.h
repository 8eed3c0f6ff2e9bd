#pragma once

// The web view's native side (win_webview.cpp): the loader, the environment
// shared by every window, and each window's controller and web view.

#include <windows.h>
// Windows first: the SDK's header expects its types.
#include <WebView2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/win_handles.h"

namespace platform::windows_backend {

struct NativeWindow;

// What a window's web view has in flight, shared with the completion
// handlers that may outlive the window.
struct WebViewState {
    bool closed = false;
    // Counts documents: an answer meant for one document never reaches the
    // next, whatever its origin.
    std::uint64_t document = 0;
    std::size_t delivering = 0;  // page messages handed to ExecuteScript, not answered yet
    // Counts the documents given up (a process failure, a restart): a
    // delivery's completion from before counts for nothing, its messages
    // were answered when the document was given up.
    std::uint64_t deliveries_settled = 0;
    // The top document's address as the web view last said it.
    std::string top_url;
    int unanswered = 0;         // bridge requests not answered yet
    ULONGLONG last_action = 0;  // GetTickCount64() of the last press in the top document
    // The own page was handed to the web view and its document has not
    // started loading yet.
    bool own_page_loading = false;
    // The address whose failed load the own page stands in for: the web view
    // knows the page as about:blank, and the window's reloads go here.
    std::string own_page_url;
};

struct WebViewHost {
    ComRef<ICoreWebView2Controller> controller;
    ComRef<ICoreWebView2> view;
    std::shared_ptr<WebViewState> state = std::make_shared<WebViewState>();
    // Asked for before the controller was there.
    std::string pending_url;
    // The own page asked for while the web view is being made again: shown
    // in place of pending_url.
    std::optional<std::pair<std::string, std::string>> pending_own_page;  // html, failed address
    bool devtools = false;
    // The engine closed this web view for good (its browser process ended):
    // the references are gone, and a new one is made in the same window.
    bool engine_gone = false;
    bool remaking = false;     // the new one is being made
    unsigned environment = 0;  // the environment's generation it came from
};

// The loader and the environment every window's controller comes from.
struct WebViewEnvironment {
    // Never unloaded: objects it made (an answer's, a completion's) may be
    // released after the backend has gone.
    HMODULE loader = nullptr;
    enum class State { Starting, Ready, Failed } state = State::Starting;
    ComRef<ICoreWebView2Environment> environment;
    // Windows made before the environment was ready, in order.
    std::vector<std::string> waiting;
    // What the environment is made with; made again with the same after its
    // browser process ended.
    void* create = nullptr;  // the loader's CreateCoreWebView2EnvironmentWithOptions
    std::wstring user_data;
    // The environment's browser process ended: the next window that needs a
    // web view makes a new environment.
    bool engine_gone = false;
    unsigned generation = 0;  // counts the environments made
};

// The origin of a URL as pages see it: "scheme://host[:port]" in lower case,
// without a default port; "null" for a URL without a host.
std::string origin_of(std::string_view url);

// The id a request's text starts with (the page API always puts it first),
// read without parsing the text; nothing when there is none.
std::optional<std::string> leading_request_id(std::wstring_view text);

}  // namespace platform::windows_backend
