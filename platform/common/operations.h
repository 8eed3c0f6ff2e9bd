#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/result.h"

namespace platform {

// Every built-in operation of the shell and its services that page script
// can name, "<service>.<operation>". Whether a page may call one is up to the
// access list.
std::span<const std::string_view> builtin_operations();
bool is_builtin_operation(std::string_view op);

// Allowed when a grant lists `op` for `window` and either the calling page is
// local content (for a local-content grant) or its origin is listed.
Result<> check_access(const std::vector<Grant>& grants, std::string_view op,
                      std::string_view window, std::string_view origin, bool local_content);

}  // namespace platform
