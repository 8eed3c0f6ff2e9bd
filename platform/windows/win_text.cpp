#include "windows/win_text.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace platform::windows_backend {


std::optional<std::wstring> widen_exact(std::string_view text) {
    if (text.empty()) return std::wstring();
    if (text.size() > INT_MAX) return std::nullopt;
    const int size = static_cast<int>(text.size());
    const int needed =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::wstring out(static_cast<size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), needed);
    return out;
}

std::wstring widen(std::string_view utf8) {
    if (std::optional<std::wstring> exact = widen_exact(utf8)) return *std::move(exact);
    // Without MB_ERR_INVALID_CHARS every byte that is not UTF-8 becomes U+FFFD.
    const int size = static_cast<int>(std::min<size_t>(utf8.size(), INT_MAX));
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(std::max(length, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
    return out;
}

namespace {

bool is_high(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Whether every surrogate in `text` is part of a pair.
bool well_formed(std::wstring_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_high(text[i]) && i + 1 < text.size() && is_low(text[i + 1])) {
            ++i;
        } else if (is_high(text[i]) || is_low(text[i])) {
            return false;
        }
    }
    return true;
}

void append_well_formed(std::string& out, std::wstring_view text) {
    if (text.empty()) return;
    const int size = static_cast<int>(text.size());
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(needed));
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data() + at, needed, nullptr, nullptr);
}

void append_narrow(std::string& out, std::wstring_view text) {
    // Most names are ASCII, which is the same in both: copied without asking the system.
    if (std::all_of(text.begin(), text.end(), [](wchar_t unit) { return unit < 0x80; })) {
        out.append(text.begin(), text.end());
        return;
    }
    // Systems differ in what they make of a lone surrogate (older ones encode it as
    // three bytes that are not UTF-8); the replacement is done here, the same
    // everywhere. Names are almost always well formed, so that is checked first.
    if (well_formed(text)) {
        append_well_formed(out, text);
        return;
    }
    std::wstring fixed(text);
    for (size_t i = 0; i < fixed.size(); ++i) {
        if (is_high(fixed[i]) && i + 1 < fixed.size() && is_low(fixed[i + 1])) {
            ++i;
        } else if (is_high(fixed[i]) || is_low(fixed[i])) {
            fixed[i] = 0xFFFD;
        }
    }
    append_well_formed(out, fixed);
}

}  // namespace

std::string narrow(std::wstring_view text) {
    std::string out;
    append_narrow(out, text);
    return out;
}

std::wstring long_path(const std::wstring& path) {
    if (path.empty() || path.find(L'\0') != std::wstring::npos) return {};
    // Already in the long form: taken as it is, the system parses nothing in it.
    if (path.starts_with(L"\\\\?\\")) return path;
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return {};
    std::wstring full(needed, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (written == 0 || written >= needed) return {};
    full.resize(written);
    if (full.starts_with(L"\\\\.\\")) return L"\\\\?\\" + full.substr(4);  // a device path
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring file_path(std::string_view path) {
    const std::wstring wide = widen(path);
    const std::wstring full = long_path(wide);
    if (full.empty() || wide.starts_with(L"\\\\?\\")) return full.empty() ? wide : full;
    // Below this a folder's files still fit the plain form (MAX_PATH with a
    // 8.3 name and its terminator); above it only the prefixed form works.
    constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
    const bool unc = full.starts_with(kUnc);
    const std::wstring plain = unc ? L"\\\\" + full.substr(kUnc.size()) : full.substr(4);
    return plain.size() < MAX_PATH - 12 ? plain : full;
}

std::string error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length && buffer) text = narrow(std::wstring_view(buffer, length));
    if (buffer) LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    if (text.empty()) text = "unknown error";
    return text;
}

Error os_error(const std::string& what, unsigned long code) {
    char number[16];
    std::snprintf(number, sizeof(number), code > 0xFFFF ? "0x%08lX" : "%lu", code);
    return make_error(ErrorCode::Io, what + ": " + error_text(code) + " (error " + number + ")");
}

}  // namespace platform::windows_backend
