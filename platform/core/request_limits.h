#pragma once

// What one page request may be, checked on its raw text before anything is
// parsed or copied: a page chooses the text, so nothing here may cost more
// than one pass over it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace platform {

// Deep enough for any real arguments; shallow enough that the recursive copy
// and the JSON library's own recursion stay far from a 1 MiB stack.
inline constexpr int kMaxRequestDepth = 32;
// A request's text, in UTF-16 code units as the engine counts them. The
// program's commands take a boolean at most and the shell's operations a
// window label or a title: their requests are well under a hundred
// characters, so 4 Ki leaves them forty times the room. Every character a
// page may send costs the UI thread (and both processes) to copy, check and
// parse, however fast a page calls.
inline constexpr std::size_t kMaxRequestChars = 4u << 10;
// The same text as UTF-8: up to three bytes per UTF-16 unit.
inline constexpr std::size_t kMaxRequestBytes = 3 * kMaxRequestChars;
// Unanswered bridge requests per window.
inline constexpr int kMaxRequestsInFlight = 64;

// Size and nesting, in one pass that skips over string contents.
Result<> check_request_text(std::string_view text);

// Parses a checked request; the error says what is wrong and where, without
// echoing the page's text.
Result<Json> parse_request(std::string_view text);

// `name` as it can appear in an error text: unchanged when it is a plain name,
// otherwise quoted, with control characters and broken UTF-8 escaped, and cut
// after a few dozen characters.
std::string printable_name(std::string_view name);

}  // namespace platform
