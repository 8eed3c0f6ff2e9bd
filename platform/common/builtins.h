#pragma once

// The built-in operations that need no native toolkit: application
// information, paths and resources.

#include <string>

#include "platform/config.h"
#include "platform/json.h"
#include "platform/result.h"

namespace platform {

inline constexpr std::string_view kShellVersion = "1.0.0";

Result<Json> app_info_op(const AppConfig& config, const std::string& op, const Json& args);
Result<Json> path_op(const std::string& op, const Json& args);
Result<Json> resources_close(const Json& args);

// Lexical path helpers (POSIX separators), exposed for tests.
std::string normalize_path(const std::string& path);
std::string join_paths(const std::vector<std::string>& parts);

}  // namespace platform
