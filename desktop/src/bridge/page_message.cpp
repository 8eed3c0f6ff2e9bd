#include "bridge/page_message.h"

#include "shell/config.h"

namespace kestrova {

std::string page_message_script(const platform::Json& payload) {
    // A payload that cannot be written reaches the page as null.
    const std::string json = platform::to_json_text(payload).value_or("null");
    const std::string origin = "https://" + std::string(service_host());
    std::string script;
    script.reserve(json.size() + origin.size() + 24);
    script += "window.postMessage(";
    script += json;
    script += ", '";
    script += origin;
    script += "');";
    return script;
}

void post_page_message(const platform::AppHandle& app, platform::Json payload) {
    if (auto window = app.window(kMainWindowLabel)) {
        (void)window->eval(page_message_script(payload));
    }
    (void)app.emit(kPageEvent, payload);
}

}  // namespace kestrova
