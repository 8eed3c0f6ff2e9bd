#pragma once

#include <string>
#include <string_view>

namespace platform {

// The public bridge object, window.__KESTROVA__, for the page's own world of
// top-level documents: invoke(), event.* and the listener delivery that
// native code calls. How a request travels is the backend's: `transport`
// is spliced in and must define `send(text)` and call `receive(text)` with
// each reply, {"id": n, "ok": bool, "value": ...}.
std::string page_api_base(std::string_view transport);

}  // namespace platform
