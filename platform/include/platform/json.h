#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Objects keep their keys in a std::map, so members are always in ascending
// byte order (std::char_traits<char> compares as unsigned char).
using Json = nlohmann::json;

// The compact wire form: no blanks, keys in byte order, only the mandatory
// escapes (control characters as \b \t \n \f \r or \u00xx with lowercase hex),
// "/" and 0x7F and all non-ASCII text written as raw UTF-8. Returns nothing
// when the value cannot be written (a string that is not valid UTF-8).
std::optional<std::string> to_json_text(const Json& value);

// Operating-system bytes (a path) as display text: valid UTF-8 passes
// unchanged; every byte that cannot be decoded becomes U+FFFD.
std::string display_text(std::string_view bytes);

}  // namespace platform
