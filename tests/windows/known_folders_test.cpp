// The Windows backend's well-known folders: the ones the system names for
// this user, as absolute paths to folders that exist, from any thread.

#include "windows/known_folders.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "windows/win_text.h"

namespace {

using platform::KnownFolder;

std::string folder(KnownFolder which) {
    auto found = platform::windows_backend::known_folder(which);
    EXPECT_TRUE(found.ok()) << found.error().message;
    return found.ok() ? found.value() : std::string();
}

// What the system's own environment says the folder is.
std::string environment(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    return n ? platform::windows_backend::narrow(std::wstring_view(buffer, n)) : std::string();
}

TEST(KnownFolders, TheSystemsFoldersForThisUser) {
    const struct {
        KnownFolder folder;
        const wchar_t* variable;
    } cases[] = {
        {KnownFolder::Home, L"USERPROFILE"}, {KnownFolder::Config, L"APPDATA"},
        {KnownFolder::Data, L"APPDATA"},     {KnownFolder::Cache, L"LOCALAPPDATA"},
        {KnownFolder::Temp, L"TEMP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::windows_backend::narrow(c.variable));
        const std::string path = folder(c.folder);
        // Absolute, with a drive, and no separator at the end.
        ASSERT_GE(path.size(), 3u);
        EXPECT_EQ(path.substr(1, 2), ":\\");
        EXPECT_NE(path.back(), '\\');
        EXPECT_EQ(CompareStringOrdinal(
                      platform::windows_backend::widen(path).c_str(), -1,
                      platform::windows_backend::widen(environment(c.variable)).c_str(), -1, TRUE),
                  CSTR_EQUAL)
            << path << " / " << environment(c.variable);
        const DWORD attributes = GetFileAttributesW(platform::windows_backend::widen(path).c_str());
        EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
}

TEST(KnownFolders, AnyThreadAsksWithoutSettingUpCom) {
    const std::string here = folder(KnownFolder::Home);
    std::string there;
    std::thread([&] { there = folder(KnownFolder::Home); }).join();
    EXPECT_EQ(there, here);
}

}  // namespace
