#pragma once

#include <string>
#include <string_view>

namespace platform {

// The public bridge object, window.__KESTROVA__, for the page's own world of
// top-level documents: invoke() and event.*. How a request travels is the
// backend's: `transport` is spliced in and must define `send(text)`, which
// returns false when nothing in the document took the request, and call
// `receive(text)` with each reply, {"id": n, "ok": bool, "value": ...}, and
// each application event, {"event": listener id, "name": ..., "payload": ...}.
std::string page_api_base(std::string_view transport);

}  // namespace platform
