/*
 * Maps a folder kind to a path from the process environment, falling back to a fixed location when
 * a variable is unusable; nothing here checks that the path exists or creates it.
 */
#include "linux/known_folders.h"

#include <cstdlib>

namespace platform::linux_backend {

namespace {

// A relative value is to be ignored, as if unset.
std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    // The null test must precede the dereference; an empty value also falls back, since its first
    // character is the terminator.
    return value && *value == '/' ? std::string(value) : fallback;
}

}  // namespace

Result<std::string> known_folder(KnownFolder folder) {
    const std::string home = env_or("HOME", "/");
    switch (folder) {
        case KnownFolder::Home: return home;
        case KnownFolder::Config: return env_or("XDG_CONFIG_HOME", home + "/.config");
        case KnownFolder::Data: return env_or("XDG_DATA_HOME", home + "/.local/share");
        case KnownFolder::Cache: return env_or("XDG_CACHE_HOME", home + "/.cache");
        case KnownFolder::Temp: return env_or("TMPDIR", "/tmp");
    }
    // Reached only by a value outside the cases above.
    return make_error(ErrorCode::InvalidArguments, "no such folder");
}

}  // namespace platform::linux_backend
