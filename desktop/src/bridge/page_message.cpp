#include "bridge/page_message.h"

#include "shell/config.h"

namespace kestrova {

void post_page_message(const platform::AppHandle& app, platform::Json payload) {
    // Addressed to the home address's origin only: a foreign page the main
    // window was sent to receives nothing.
    static const std::string origin = "https://" + std::string(service_host());
    (void)app.post_message(kMainWindowLabel, payload, origin, kPageEvent);
}

}  // namespace kestrova
