// The login-item service against the real per-user Run key (of the test
// run's Wine prefix): what it writes, what it reads back as "this program",
// and that it touches nothing but its own value.

#include "windows/run_key.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "windows/win_text.h"

namespace {

using platform::windows_backend::narrow;
using platform::windows_backend::RunKey;
using platform::windows_backend::widen;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// A value name of this process's own, so that runs side by side never meet.
std::string value_name(const char* what) {
    return std::string("kestrova-test-") + what + "-" + std::to_string(GetCurrentProcessId());
}

// The value as the registry holds it, or nothing.
std::optional<std::wstring> read_value(const std::string& name, DWORD* type = nullptr) {
    wchar_t buffer[4096];
    DWORD bytes = sizeof(buffer);
    DWORD kind = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, widen(name).c_str(), RRF_RT_ANY, &kind, buffer,
                     &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    if (type) *type = kind;
    if (kind != REG_SZ) return std::wstring();
    return std::wstring(buffer, bytes / sizeof(wchar_t) - 1);
}

void write_value(const std::string& name, DWORD type, const void* data, DWORD bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(
        RegSetValueExW(key, widen(name).c_str(), 0, type, static_cast<const BYTE*>(data), bytes),
        ERROR_SUCCESS);
    RegCloseKey(key);
}

// The service's answer, which must not be an error.
bool enabled(RunKey& item) {
    auto answer = item.is_enabled();
    EXPECT_TRUE(answer.ok()) << answer.error().message;
    return answer.ok() && answer.value();
}

void write_text(const std::string& name, const std::wstring& text) {
    write_value(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
}

TEST(RunKey, RoundTripsProgramPathsThroughTheRealKey) {
    const std::string name = value_name("round-trip");
    const char* paths[] = {
        "C:\\kestrova.exe",
        "C:\\Program Files\\Kestrova\\kestrova.exe",
        // Spaces and letters beyond ASCII, as an install folder may have.
        "C:\\Program Files\\Kestrova \xC3\x84pp \xE6\x97\xA5\xE6\x9C\xAC\\kestrova.exe",
        "C:\\Users\\Zo\xC3\xAB\\AppData\\Local\\Kestrova\\kestrova.exe",
        // Outside the Basic Multilingual Plane, and characters the shell or
        // a command line might read as syntax.
        "C:\\Apps\\\xF0\x9F\xA6\x85 tools\\kestrova.exe",
        "C:\\a=b;c,d&e^f%PATH%\\kestrova.exe",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        RunKey item(name, path);
        ASSERT_TRUE(item.disable().ok());
        EXPECT_FALSE(enabled(item));

        auto written = item.enable();
        ASSERT_TRUE(written.ok()) << written.error().message;
        // Always quoted, byte for byte the path it was given.
        const auto raw = read_value(name);
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(narrow(*raw), std::string("\"") + path + "\"");
        // Split back the way the system splits it when it starts the value.
        int count = 0;
        LPWSTR* args = CommandLineToArgvW(raw->c_str(), &count);
        ASSERT_NE(args, nullptr);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(narrow(args[0]), path);
        LocalFree(args);
        EXPECT_TRUE(enabled(item));

        ASSERT_TRUE(item.disable().ok());
        EXPECT_FALSE(read_value(name).has_value());
        EXPECT_FALSE(enabled(item));
        // Removing what is not there is not an error.
        EXPECT_TRUE(item.disable().ok());
    }
}

TEST(RunKey, IsEnabledOnlyWhenTheValueStartsThisProgram) {
    const std::string name = value_name("owner");
    const std::string self = "C:\\Program Files\\Kestrova\\kestrova.exe";
    RunKey item(name, self);
    const struct {
        std::wstring value;
        bool ours;
    } cases[] = {
        {L"\"C:\\Program Files\\Kestrova\\kestrova.exe\"", true},
        // File names compare without case, as the file system does.
        {L"\"c:\\program files\\KESTROVA\\Kestrova.EXE\"", true},
        // Written by hand or by an older copy: arguments after the program.
        {L"\"C:\\Program Files\\Kestrova\\kestrova.exe\" --minimized", true},
        // Unquoted, a path with a space names another program ("C:\Program").
        {L"C:\\Program Files\\Kestrova\\kestrova.exe", false},
        {L"\"C:\\Program Files\\Other\\kestrova.exe\"", false},
        {L"\"C:\\Program Files\\Kestrova\\kestrova.exe.old\"", false},
        {L"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.value));
        write_text(name, c.value);
        EXPECT_EQ(enabled(item), c.ours);
    }
    // A value of another type starts nothing.
    const DWORD number = 1;
    write_value(name, REG_DWORD, &number, sizeof(number));
    EXPECT_FALSE(enabled(item));
    // enable() replaces whatever was there.
    ASSERT_TRUE(item.enable().ok());
    DWORD type = 0;
    EXPECT_EQ(read_value(name, &type), L"\"" + widen(self) + L"\"");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    ASSERT_TRUE(item.disable().ok());
}

TEST(RunKey, LeavesOtherProgramsValuesAlone) {
    const std::string mine = value_name("mine");
    const std::string theirs = value_name("theirs");
    write_text(theirs, L"\"C:\\Other\\other.exe\"");
    RunKey item(mine, "C:\\Kestrova\\kestrova.exe");
    ASSERT_TRUE(item.enable().ok());
    ASSERT_TRUE(item.disable().ok());
    EXPECT_EQ(read_value(theirs), L"\"C:\\Other\\other.exe\"");
    // Another program's value under the same name is not ours to report.
    RunKey same_name(theirs, "C:\\Kestrova\\kestrova.exe");
    EXPECT_FALSE(enabled(same_name));
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, widen(theirs).c_str());
}

TEST(RunKey, CurrentExecutableIsThisProgram) {
    auto path = RunKey::current_executable();
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_TRUE(path->ends_with("run_key_test.exe")) << *path;
    const DWORD attributes = GetFileAttributesW(widen(*path).c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
}

TEST(RunKey, ProgramOfACommandLine) {
    const struct {
        const wchar_t* command;
        const wchar_t* program;
    } cases[] = {
        {L"\"C:\\a b\\c.exe\"", L"C:\\a b\\c.exe"},
        {L"\"C:\\a b\\c.exe\" --x \"y z\"", L"C:\\a b\\c.exe"},
        {L"C:\\a\\c.exe -x", L"C:\\a\\c.exe"},
        {L"  C:\\a\\c.exe", L"C:\\a\\c.exe"},
        // No escapes in the program's name: a backslash before the closing
        // quote is part of the name.
        {L"\"C:\\dir\\\" rest", L"C:\\dir\\"},
        {L"\"C:\\unclosed", L"C:\\unclosed"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.command));
        EXPECT_EQ(RunKey::program_of(c.command), c.program);
    }
}

}  // namespace
