#pragma once

#include <string>

#include "platform/json.h"
#include "platform/platform.h"

namespace kestrova {

inline constexpr std::string_view kPageEvent = "kestrova";

// The script that hands `payload` to the hosted page: postMessage on the
// page's own window, addressed to the home address's origin only.
std::string page_message_script(const platform::Json& payload);

// Delivers one page message: a script in the main window and the "kestrova"
// application event. Any thread; never fails.
void post_page_message(const platform::AppHandle& app, platform::Json payload);

}  // namespace kestrova
