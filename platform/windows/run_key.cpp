/*
 * Registers a program to start at login by writing its quoted path to the user's Run key, and
 * tells whether it is registered by reading that value back. The text written by enable() is taken
 * apart again by program_of(), so the quoting in command_line() and the parsing there must stay in
 * step. The paths are then compared, and a value of the same name that starts another program
 * counts as not enabled.
 */
#include "windows/run_key.h"

#include <windows.h>

#include <utility>

#include "windows/win_handles.h"
#include "windows/win_text.h"

namespace platform::windows_backend {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunKeyText = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Compares text only: two spellings of one file, such as a short and a long name, count as
// different.
bool same_path(std::wstring_view a, std::wstring_view b) {
    // File names compare without regard to case, the way the file system does.
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

// Widens the member, not the parameter, which has been moved from by then; this relies on name_
// being declared before wide_name_.
RunKey::RunKey(std::string name, std::string executable)
    : name_(std::move(name)), wide_name_(widen(name_)), executable_(widen(executable)) {}

Result<std::string> RunKey::current_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return os_error("cannot find this program's path", GetLastError());
        // A full buffer means the path was cut short.
        if (n < buffer.size()) {
            buffer.resize(n);
            return narrow(buffer);
        }
        // Sizes double from 260, so the last one tried is 33280, the first to reach the limit.
        if (buffer.size() >= 32768)
            return make_error(ErrorCode::Io, "this program's path is longer than Windows allows");
        buffer.resize(buffer.size() * 2);
    }
}

std::wstring RunKey::command_line(std::wstring_view executable) {
    return L"\"" + std::wstring(executable) + L"\"";
}

std::wstring RunKey::program_of(std::wstring_view command) {
    // The program's name follows simpler rules than the arguments after it:
    // quoted, it runs to the next quote (no escapes); otherwise to the first
    // space or tab.
    std::size_t i = 0;
    while (i < command.size() && (command[i] == L' ' || command[i] == L'\t')) ++i;
    if (i == command.size()) return {};
    // For "C:\a b\x.exe" -q the closing quote is at 13, so 12 characters from 1 are taken. Without
    // quotes, the same path would end at C:\a. A missing closing quote takes the rest.
    if (command[i] == L'"') {
        const std::size_t end = command.find(L'"', i + 1);
        return std::wstring(command.substr(
            i + 1, end == std::wstring_view::npos ? std::wstring_view::npos : end - i - 1));
    }
    const std::size_t end = command.find_first_of(L" \t", i);
    return std::wstring(
        command.substr(i, end == std::wstring_view::npos ? std::wstring_view::npos : end - i));
}

Result<bool> RunKey::is_enabled() {
    std::wstring value;
    for (;;) {
        DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        // The first pass has no buffer and only learns the size. For "C:\a.exe" with its quotes
        // that is 22 bytes, terminator included, so 12 characters are allocated; the second pass
        // cuts them to 11, and dropping the terminator leaves 10.
        const LSTATUS status =
            RegGetValueW(HKEY_CURRENT_USER, kRunKey, wide_name_.c_str(), RRF_RT_REG_SZ, nullptr,
                         value.empty() ? nullptr : value.data(), &bytes);
        // No key, no value, or a value of another type: nothing starts us.
        if (status == ERROR_FILE_NOT_FOUND || status == ERROR_UNSUPPORTED_TYPE) return false;
        if (status == ERROR_SUCCESS && !value.empty()) {
            value.resize(bytes / sizeof(wchar_t));
            while (!value.empty() && value.back() == L'\0') value.pop_back();
            break;
        }
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA)
            return os_error("cannot read the value \"" + name_ + "\" of " + kRunKeyText,
                            static_cast<unsigned long>(status));
        // Asked for the size (or it grew meanwhile): room for it, then again.
        value.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    }
    return same_path(program_of(value), executable_);
}

Result<> RunKey::enable() {
    HKEY raw = nullptr;
    // Opens the key, or creates it when the user has none yet.
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, &raw, nullptr);
    if (status != ERROR_SUCCESS)
        return os_error(std::string("cannot open ") + kRunKeyText,
                        static_cast<unsigned long>(status));
    KeyHandle key(raw);
    const std::wstring command = command_line(executable_);
    // The size is in bytes and counts the terminator, which a REG_SZ value should be stored with.
    status = RegSetValueExW(key.get(), wide_name_.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(command.c_str()),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS)
        return os_error("cannot write the value \"" + name_ + "\" of " + kRunKeyText,
                        static_cast<unsigned long>(status));
    return {};
}

Result<> RunKey::disable() {
    const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, wide_name_.c_str());
    // A missing key or value is already the wanted state, so disabling twice succeeds.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        return os_error("cannot remove the value \"" + name_ + "\" of " + kRunKeyText,
                        static_cast<unsigned long>(status));
    return {};
}

}  // namespace platform::windows_backend
