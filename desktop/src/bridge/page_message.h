#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/platform.h"

namespace kestrova {

inline constexpr std::string_view kPageEvent = "kestrova";

// Delivers one page message: a message event on the hosted page's own window
// in the main window, addressed to the home address's origin only, and the
// "kestrova" application event. Any thread; never fails.
void post_page_message(const platform::AppHandle& app, platform::Json payload);
// Several page messages, in order, handed over at once.
void post_page_messages(const platform::AppHandle& app, std::span<const platform::Json> payloads);
// The same for messages already written as JSON text.
void post_page_message_texts(const platform::AppHandle& app, std::vector<std::string> texts);

}  // namespace kestrova
