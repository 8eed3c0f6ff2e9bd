#pragma once

// Text at the Win32 boundary. Paths and every other text cross the platform
// layer as UTF-8; Win32 is called with its wide (UTF-16) functions only, and
// this is the one place that converts between the two.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::win32 {

// Bytes that are not UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);
// Lone surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// `path` as the wide file functions take it whatever its length: made
// absolute, with forward slashes turned into backslashes, and given the
// "\\?\" prefix (or "\\?\UNC\" for a share) once it is too long for the
// plain form.
std::wstring file_path(std::string_view path);

// The system's description of a Win32 error code or HRESULT, in one line.
std::string error_text(unsigned long code);
// "<what>: <description> (error <code>)", as an Io error.
Error os_error(const std::string& what, unsigned long code);

}  // namespace platform::win32
