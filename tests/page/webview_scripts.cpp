// Prints the scripts the Windows web view adds to every document, as JSON:
// {"api": the page API over its chrome.webview transport, "state": the
// page-state script}. The page tests run them in Chromium, the engine
// WebView2 is made of.

#include "windows/webview_scripts.h"

#include <iostream>

#include "core/page_api.h"
#include "platform/json.h"

int main() {
    using namespace platform::windows_backend;
    const platform::Json scripts = {
        {"api", platform::page_api_base(kPageTransport)},
        {"state", std::string(kPageStateScript)},
    };
    std::cout << scripts.dump() << "\n";
    return 0;
}
