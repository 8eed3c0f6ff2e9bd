#pragma once

// Text at the Win32 boundary: paths cross the platform layer as UTF-8 and the
// wide (UTF-16) APIs are the only ones called.

#include <optional>
#include <string>
#include <string_view>

namespace platform::windows_backend {

// UTF-8 to UTF-16. Empty when `text` is not UTF-8: a path that is not valid
// text must not be guessed at and then name another file.
std::optional<std::wstring> widen(std::string_view text);

// UTF-16 to UTF-8. NTFS names are sequences of 16-bit units, not necessarily
// valid UTF-16: an unpaired surrogate becomes U+FFFD, so the result is always
// UTF-8 (and two names that differ only there come out the same).
std::string narrow(std::wstring_view text);

// The form of `path` the wide file APIs take at any length: absolute, with
// the "\\?\" (or "\\?\UNC\") prefix, separators as backslashes and "." and ".."
// resolved. Empty when `path` is empty or cannot be made absolute.
std::wstring long_path(const std::wstring& path);

}  // namespace platform::windows_backend
