// Lexical path operations (POSIX separators) and the user's base folders.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "core/registry.h"

namespace platform {

namespace {

Result<std::vector<std::string>> strings_arg(const std::string& op, const Json& args,
                                             const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_array())
        return make_error(ErrorCode::InvalidArguments,
                          op + ": argument \"" + key + "\" must be an array of strings");
    std::vector<std::string> out;
    for (const Json& item : *it) {
        if (!item.is_string())
            return make_error(ErrorCode::InvalidArguments,
                              op + ": argument \"" + key + "\" must be an array of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value == '/' ? std::string(value) : fallback;
}

std::string current_dir() {
    std::string buffer(4096, '\0');
    if (!::getcwd(buffer.data(), buffer.size())) return "/";
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

std::string trim_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string normalize_path(const std::string& path) {
    if (path.empty()) return ".";
    const bool absolute = path.front() == '/';
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string join_paths(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return normalize_path(joined);
}

Result<Json> path_op(CallContext& call, const Json& args) {
    const std::string op(call.operation);
    if (op == "path.join" || op == "path.resolve") {
        auto parts = strings_arg(op, args, "paths");
        if (!parts) return parts.error();
        if (op == "path.join") return Json(join_paths(*parts));
        // Later absolute parts restart the path, as a shell's cd would.
        std::string resolved = current_dir();
        for (const std::string& part : *parts) {
            if (part.empty()) continue;
            resolved = part.front() == '/' ? part : resolved + "/" + part;
        }
        return Json(normalize_path(resolved));
    }
    if (op == "path.resolve_directory") {
        auto directory = string_arg(op, args, "directory");
        if (!directory) return directory.error();
        const std::string home = env_or("HOME", "/");
        std::string base;
        if (*directory == "home")
            base = home;
        else if (*directory == "config")
            base = env_or("XDG_CONFIG_HOME", home + "/.config");
        else if (*directory == "data")
            base = env_or("XDG_DATA_HOME", home + "/.local/share");
        else if (*directory == "cache")
            base = env_or("XDG_CACHE_HOME", home + "/.cache");
        else if (*directory == "temp")
            base = env_or("TMPDIR", "/tmp");
        else
            return make_error(ErrorCode::InvalidArguments,
                              op + ": unknown base directory \"" + *directory + "\"");
        auto rest = args.find("path");
        if (rest != args.end() && rest->is_string() && !rest->get_ref<const std::string&>().empty())
            return Json(join_paths({base, rest->get<std::string>()}));
        return Json(base);
    }

    auto path = string_arg(op, args, "path");
    if (!path) return path.error();
    if (op == "path.normalize") return Json(normalize_path(*path));
    if (op == "path.is_absolute") return Json(!path->empty() && path->front() == '/');

    const std::string trimmed = trim_trailing_slashes(*path);
    const std::size_t slash = trimmed.rfind('/');
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (op == "path.dirname") {
        if (slash == std::string::npos) return Json(".");
        if (slash == 0) return Json("/");
        return Json(trim_trailing_slashes(trimmed.substr(0, slash)));
    }
    if (op == "path.basename") {
        std::string base = name;
        auto ext = args.find("ext");
        if (ext != args.end() && ext->is_string()) {
            const std::string& suffix = ext->get_ref<const std::string&>();
            if (!suffix.empty() && base.size() > suffix.size() && base.ends_with(suffix))
                base.resize(base.size() - suffix.size());
        }
        return Json(base);
    }
    if (op == "path.extname") {
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0)
            return make_error(ErrorCode::NotFound, "path has no extension");
        return Json(name.substr(dot + 1));
    }
    return make_error(ErrorCode::Unavailable, op + " is not available");
}

}  // namespace

const Module& path_module() {
    static const Module kModule{"path",
                                false,
                                {},
                                {{"path",
                                  {{"path.basename", path_op},
                                   {"path.dirname", path_op},
                                   {"path.extname", path_op},
                                   {"path.is_absolute", path_op},
                                   {"path.join", path_op},
                                   {"path.normalize", path_op},
                                   {"path.resolve", path_op},
                                   {"path.resolve_directory", path_op}}}}};
    return kModule;
}

}  // namespace platform
