#pragma once

// Lexical path operations (no file-system access) in the conventions of one
// platform, for the page's path service. Paths are UTF-8 text.
//
// POSIX: '/' separates, a path starting with '/' is absolute.
// Windows: '\' and '/' both separate and results use '\'; a path is rooted
// by a drive ("C:\"), a share ("\\server\share\") or a lone separator (the
// current drive's root); "C:name" is relative to drive C's current folder.

#include <string>
#include <string_view>
#include <vector>

namespace platform::paths {

enum class Style { Posix, Windows };

#ifdef _WIN32
inline constexpr Style kNative = Style::Windows;
#else
inline constexpr Style kNative = Style::Posix;
#endif

constexpr char separator(Style style) { return style == Style::Windows ? '\\' : '/'; }
bool is_absolute(std::string_view path, Style style);
// Removes "." parts, repeated and trailing separators and the ".." that can
// go; "." for a path that ends up empty.
std::string normalize(std::string_view path, Style style);
// The non-empty parts with separators between them, normalised.
std::string join(const std::vector<std::string>& parts, Style style);
// `parts` applied to `base` (an absolute folder) one after another, as a
// shell's cd would: an absolute part starts again. Normalised.
std::string resolve(std::string base, const std::vector<std::string>& parts, Style style);
// All but the last part ("." when there is only one part; the root for the root),
// repeated separators kept (on Windows each one becomes '\').
std::string dirname(std::string_view path, Style style);
// The last part, without trailing separators ("" for a root).
std::string basename(std::string_view path, Style style);

}  // namespace platform::paths
