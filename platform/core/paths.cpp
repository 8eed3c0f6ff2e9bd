/*
 * Splits a path into a root and the rest, works on the rest as text, and puts the two together
 * again. split_root decides where a path starts, and the other functions build on its Root:
 * normalize walks the rest part by part, resolve picks a case for each argument by its kind of
 * root, and dirname and basename cut the rest at its last separator. join and resolve merely glue
 * text together and leave the cleaning to a final normalize. No state is kept between calls.
 */
#include "core/paths.h"

#include <algorithm>
#include <cctype>

namespace platform::paths {

namespace {

bool is_separator(char c, Style style) {
    return c == '/' || (style == Style::Windows && c == '\\');
}

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The part of a path that says where it starts, and what follows it.
struct Root {
    // On Windows the text is spelled with backslashes whichever separators the path used, so
    // callers can compare it with "\\" directly.
    std::string text;  // "", "/", "\", "C:", "C:\", "\\server\share\"
    bool rooted = false;
    // A view into the path given to split_root: that text must outlive the Root.
    std::string_view rest;
};

Root split_root(std::string_view path, Style style) {
    const auto sep = [style](char c) { return is_separator(c, style); };
    if (style == Style::Posix) {
        if (!path.empty() && path.front() == '/') return {"/", true, path.substr(1)};
        return {"", false, path};
    }
    // A share: two separators, a server name, a separator, a share name.
    if (path.size() > 2 && sep(path[0]) && sep(path[1]) && !sep(path[2])) {
        // "//srv/pub//x" gives the server "srv", the share "pub", the root "\\srv\pub\" and the
        // rest "x".
        const auto server_end = std::find_if(path.begin() + 2, path.end(), sep);
        if (server_end != path.end()) {
            const auto share_begin = std::find_if_not(server_end, path.end(), sep);
            const auto share_end = std::find_if(share_begin, path.end(), sep);
            // Without a share name, as in "\\srv\", this is no share: the path falls through to
            // the lone-separator case below.
            if (share_begin != share_end) {
                Root root;
                root.text = "\\\\" + std::string(path.begin() + 2, server_end) + "\\" +
                            std::string(share_begin, share_end) + "\\";
                root.rooted = true;
                const auto rest = std::find_if_not(share_end, path.end(), sep);
                root.rest = path.substr(std::size_t(rest - path.begin()));
                return root;
            }
        }
    }
    if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') {
        if (path.size() >= 3 && sep(path[2]))
            return {std::string(path.substr(0, 2)) + "\\", true, path.substr(3)};
        // "C:name" keeps its drive in the text but stays unrooted, which is how resolve tells it
        // from "C:\name".
        return {std::string(path.substr(0, 2)), false, path.substr(2)};
    }
    if (!path.empty() && sep(path.front())) return {"\\", true, path.substr(1)};
    return {"", false, path};
}

// On Windows a lone "\" is rooted but lacks a drive or share, so resolve has to borrow one from
// the path so far.
bool fully_qualified(const Root& root, Style style) {
    return style == Style::Posix ? root.rooted : root.rooted && root.text != "\\";
}

std::string_view trim_trailing_separators(std::string_view text, Style style) {
    while (!text.empty() && is_separator(text.back(), style)) text.remove_suffix(1);
    return text;
}

}  // namespace

bool is_absolute(std::string_view path, Style style) { return split_root(path, style).rooted; }

std::string normalize(std::string_view path, Style style) {
    if (path.empty()) return ".";
    const Root root = split_root(path, style);
    std::vector<std::string_view> parts;
    std::string_view rest = root.rest;
    while (true) {
        const auto end = std::find_if(rest.begin(), rest.end(),
                                      [style](char c) { return is_separator(c, style); });
        const std::string_view part = rest.substr(0, std::size_t(end - rest.begin()));
        // ".." takes back the part before it. With nothing to take back it is kept in a relative
        // path and dropped at a root: "a/../../b" becomes "../b", "/../b" becomes "/b".
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!root.rooted) {
                parts.push_back(part);
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        // Tested before the prefix is removed: the last part has no separator after it, so size +
        // 1 would run past the end.
        if (end == rest.end()) break;
        rest.remove_prefix(part.size() + 1);
    }
    std::string out = root.text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // No separator before the first part: a rooted text ends with one already, and after "C:"
        // it would turn the relative "C:a" into "C:\a".
        if (i) out += separator(style);
        out += parts[i];
    }
    if (parts.empty() && !root.rooted) out += '.';  // "" -> ".", "C:" -> "C:."
    return out;
}

std::string join(const std::vector<std::string>& parts, Style style) {
    std::string joined;
    for (const std::string& part : parts) {
        // Skipped, so that an empty first part cannot put a separator in front and make the result
        // absolute. A later part with a leading separator does not start again as in resolve: "a"
        // and "/b" give "a/b".
        if (part.empty()) continue;
        if (!joined.empty()) joined += separator(style);
        joined += part;
    }
    return normalize(joined, style);
}

std::string resolve(std::string base, const std::vector<std::string>& parts, Style style) {
    std::string resolved = std::move(base);
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        const Root root = split_root(part, style);
        if (fully_qualified(root, style)) {
            resolved = part;
        } else if (root.rooted) {
            // "\name": the root of the drive or share resolved so far.
            resolved = split_root(resolved, style).text + std::string(root.rest);
        } else if (!root.text.empty()) {
            // "D:name": relative to that drive's folder, which is only known
            // when it is the drive resolved so far.
            const std::string current = split_root(resolved, style).text;
            // Drive letters match in either case. A share's root has a backslash at index 1, so it
            // never counts as a drive.
            const bool same_drive = current.size() >= 2 && current[1] == ':' &&
                                    std::tolower(static_cast<unsigned char>(current[0])) ==
                                        std::tolower(static_cast<unsigned char>(root.text[0]));
            // On top of "C:\a", "c:b" gives "C:\a\b", while "D:b" gives "D:\b".
            resolved = same_drive ? resolved + separator(style) + std::string(root.rest)
                                  : root.text + separator(style) + std::string(root.rest);
        } else {
            resolved += separator(style);
            resolved += part;
        }
    }
    return normalize(resolved, style);
}

std::string dirname(std::string_view path, Style style) {
    const Root root = split_root(path, style);
    const std::string_view rest = trim_trailing_separators(root.rest, style);
    const auto last = std::find_if(rest.rbegin(), rest.rend(),
                                   [style](char c) { return is_separator(c, style); });
    if (last == rest.rend()) {
        if (root.text.empty()) return ".";
        return style == Style::Posix ? "/" : root.text;
    }
    // rend() - last is the index just after the last separator, so one less leaves that separator
    // out. For "/a//b/" the trimmed rest is "a//b", the cut gives "a/" and the second trim "a":
    // the result is "/a".
    const std::string_view folder =
        trim_trailing_separators(rest.substr(0, std::size_t(rest.rend() - last) - 1), style);
    if (folder.empty()) return style == Style::Posix ? "/" : root.text;
    std::string out = root.text + std::string(folder);
    if (style == Style::Windows) std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

std::string basename(std::string_view path, Style style) {
    const std::string_view rest = trim_trailing_separators(split_root(path, style).rest, style);
    const auto last = std::find_if(rest.rbegin(), rest.rend(),
                                   [style](char c) { return is_separator(c, style); });
    // Without a separator the index is 0 and the whole rest is the name.
    return std::string(rest.substr(std::size_t(rest.rend() - last)));
}

}  // namespace platform::paths
