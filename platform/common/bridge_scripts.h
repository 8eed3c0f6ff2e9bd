#pragma once

#include <string_view>

namespace platform {

// Name of the script world that holds the bridge's message handler, and of
// the handler itself. Page script never sees either: only the relay below,
// injected into that world in the top frame, can post to the handler.
inline constexpr std::string_view kBridgeWorld = "kestrova-bridge";
inline constexpr std::string_view kBridgeHandler = "kestrova";

// Runs in the bridge world of top-level documents. It takes requests from the
// page as DOM events carrying JSON text, attaches the document's origin
// (which page script cannot forge from its own world) and answers with a
// reply event.
extern const std::string_view kRelayScript;

// Runs in the page's own world of top-level documents: the public bridge
// object. Followed by one page-side object per registered service.
extern const std::string_view kPageApiScript;
extern const std::string_view kDialogApiScript;
extern const std::string_view kLoginItemsApiScript;
extern const std::string_view kUpdaterApiScript;

}  // namespace platform
