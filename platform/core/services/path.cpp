// Lexical path operations in this platform's conventions, and the user's
// well-known folders as the backend finds them.

#include <filesystem>
#include <system_error>
#include <vector>

#include "core/paths.h"
#include "core/registry.h"
#include "core/runtime.h"

namespace platform {

namespace {

// Answers page script's path questions through one handler, path_op(), which picks its branch by
// the operation's name. The work on path text is done by the paths functions, all given this one
// style so that their answers agree. Only path.resolve and path.resolve_directory look beyond
// their arguments, to the working directory and to the runtime's known folders.
constexpr paths::Style kStyle = paths::kNative;

// Reads a required array of strings. One item of another type rejects the whole array, while an
// empty array is accepted and gives an empty vector.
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

std::string current_dir() {
    std::error_code error;
    // The error_code overload reports failure without throwing, for example when the working
    // directory has been deleted; the answer is then a lone separator.
    const std::filesystem::path path = std::filesystem::current_path(error);
    if (error) return std::string(1, paths::separator(kStyle));
    // u8string() gives UTF-8 on every platform, but as char8_t, which does not convert to
    // std::string; hence the copy byte by byte.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::optional<KnownFolder> known_folder_named(std::string_view name) {
    if (name == "home") return KnownFolder::Home;
    if (name == "config") return KnownFolder::Config;
    if (name == "data") return KnownFolder::Data;
    if (name == "cache") return KnownFolder::Cache;
    if (name == "temp") return KnownFolder::Temp;
    return std::nullopt;
}

Result<Json> path_op(CallContext& call, const Json& args) {
    const std::string op(call.operation);
    // These two take a list in "paths", so they must be handled before the common "path" argument
    // is demanded further down.
    if (op == "path.join" || op == "path.resolve") {
        auto parts = strings_arg(op, args, "paths");
        if (!parts) return parts.error();
        if (op == "path.join") return Json(paths::join(*parts, kStyle));
        return Json(paths::resolve(current_dir(), *parts, kStyle));
    }
    if (op == "path.resolve_directory") {
        auto directory = string_arg(op, args, "directory");
        if (!directory) return directory.error();
        const std::optional<KnownFolder> folder = known_folder_named(*directory);
        if (!folder)
            return make_error(ErrorCode::InvalidArguments,
                              op + ": unknown base directory \"" + *directory + "\"");
        auto base = call.runtime.known_folder(*folder);
        if (!base) return base.error();
        auto rest = args.find("path");
        // The "path" argument is optional here: when it is absent, not a string or empty, the
        // answer is the folder itself.
        if (rest != args.end() && rest->is_string() && !rest->get_ref<const std::string&>().empty())
            return Json(paths::join({*base, rest->get<std::string>()}, kStyle));
        return Json(*base);
    }

    auto path = string_arg(op, args, "path");
    if (!path) return path.error();
    if (op == "path.normalize") return Json(paths::normalize(*path, kStyle));
    if (op == "path.is_absolute") return Json(paths::is_absolute(*path, kStyle));
    if (op == "path.dirname") return Json(paths::dirname(*path, kStyle));

    // Working on the last component alone keeps dots in folder names out of the extension: "a.b/c"
    // has none.
    const std::string name = paths::basename(*path, kStyle);
    if (op == "path.basename") {
        std::string base = name;
        auto ext = args.find("ext");
        if (ext != args.end() && ext->is_string()) {
            const std::string& suffix = ext->get_ref<const std::string&>();
            // The suffix is compared literally and never removes the whole name. "report.txt" with
            // ".txt" gives "report", and with "txt" gives "report."; ".txt" with ".txt" stays as
            // it is.
            if (!suffix.empty() && base.size() > suffix.size() && base.ends_with(suffix))
                base.resize(base.size() - suffix.size());
        }
        return Json(base);
    }
    if (op == "path.extname") {
        const std::size_t dot = name.rfind('.');
        // A dot in first place marks a hidden file, not an extension, so ".profile" is NotFound.
        // "a.tar.gz" gives "gz", and "name." gives an empty string without an error.
        if (dot == std::string::npos || dot == 0)
            return make_error(ErrorCode::NotFound, "path has no extension");
        return Json(name.substr(dot + 1));
    }
    // Reached only by an operation bound to path_op without a branch above; the names in the table
    // below each have one.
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
