/*
 * All three forms send to the same window, origin and event name, and discard the platform's
 * result, so callers have nothing to check.
 */
#include "bridge/page_message.h"

#include "shell/config.h"

namespace kestrova {

void post_page_message(const platform::AppHandle& app, platform::Json payload) {
    (void)app.post_message(kMainWindowLabel, payload, home_origin(), kPageEvent);
}

void post_page_message_texts(const platform::AppHandle& app, std::vector<std::string> texts) {
    (void)app.post_message_texts(kMainWindowLabel, std::move(texts), home_origin(), kPageEvent);
}

void post_page_messages(const platform::AppHandle& app, std::span<const platform::Json> payloads) {
    (void)app.post_messages(kMainWindowLabel, payloads, home_origin(), kPageEvent);
}

}  // namespace kestrova
