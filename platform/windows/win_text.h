#pragma once

// Text at the Win32 boundary. Paths and every other text cross the platform
// layer as UTF-8; Win32 is called with its wide (UTF-16) functions only, and
// this is the one place that converts between the two.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::windows_backend {

// UTF-8 to UTF-16, or nothing when `utf8` is not UTF-8: a path that is not
// valid text must not be guessed at and then name another file.
std::optional<std::wstring> widen_exact(std::string_view utf8);
// UTF-8 to UTF-16 for text that is shown: bytes that are not UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8. NTFS names are sequences of 16-bit units, not necessarily
// valid UTF-16: an unpaired surrogate becomes U+FFFD, so the result is always
// UTF-8 (and two names that differ only there come out the same).
std::string narrow(std::wstring_view utf16);

// The form of `path` the wide file APIs take at any length: absolute, with
// the "\\?\" (or "\\?\UNC\") prefix, separators as backslashes and "." and ".."
// resolved. Empty when `path` is empty or cannot be made absolute.
std::wstring long_path(const std::wstring& path);

// `path` (UTF-8) made absolute with backslashes, in the plain form while it is
// short enough for it and in the long_path form after that.
std::wstring file_path(std::string_view path);

// The system's description of a Win32 error code or HRESULT, in one line.
std::string error_text(unsigned long code);
// "<what>: <description> (error <code>)", as an Io error.
Error os_error(const std::string& what, unsigned long code);

}  // namespace platform::windows_backend
