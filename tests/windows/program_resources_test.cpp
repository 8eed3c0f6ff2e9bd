// The program's resources as Windows reads them from the built kestrova.exe:
// the version that Explorer and the installer show is the project's, and the
// manifest that the loader applies asks for what the program relies on.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// Wine maps the build machine's root to Z:.
std::wstring program_path() {
    std::wstring path = L"Z:";
    // Turns a Unix-style path into a Windows one: "/build/kestrova.exe" becomes
    // "Z:\build\kestrova.exe". Each byte becomes one wide character, so this holds for ASCII paths
    // only.
    for (const char c : std::string(KESTROVA_PROGRAM_FILE)) path += c == '/' ? L'\\' : wchar_t(c);
    return path;
}

// Widens byte by byte, with no decoding, which is enough for the ASCII version text it is given.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

TEST(ProgramResources, VersionResourceCarriesTheProjectVersionAndProductName) {
    const std::wstring path = program_path();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource, error " << GetLastError();
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    // Points into the info buffer once the query succeeds, so it is never freed and is valid only
    // while info lives.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // Each DWORD packs two 16-bit parts, high word first: version 1.2.3 has 0x00010002 in MS and 3
    // in the high word of LS.
    EXPECT_EQ(HIWORD(fixed->dwProductVersionMS), KESTROVA_VERSION_MAJOR);
    EXPECT_EQ(LOWORD(fixed->dwProductVersionMS), KESTROVA_VERSION_MINOR);
    EXPECT_EQ(HIWORD(fixed->dwProductVersionLS), KESTROVA_VERSION_PATCH);
    EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
    EXPECT_EQ(fixed->dwFileVersionLS, fixed->dwProductVersionLS);

    // The block name in the query has to match the resource's own, or the lookup finds nothing.
    // The placeholder then makes the comparison fail with readable text instead of reading through
    // null.
    const auto string_value = [&](const wchar_t* name) {
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        wchar_t* text = nullptr;
        UINT chars = 0;
        if (!VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&text), &chars))
            return std::wstring(L"(missing)");
        return std::wstring(text);
    };
    EXPECT_EQ(string_value(L"ProductName"), L"Kestrova");
    EXPECT_EQ(string_value(L"ProductVersion"), wide(KESTROVA_VERSION));
    EXPECT_EQ(string_value(L"FileVersion"), wide(KESTROVA_VERSION));
    EXPECT_EQ(string_value(L"OriginalFilename"), L"kestrova.exe");
}

TEST(ProgramResources, ManifestAndIconAreEmbedded) {
    // Mapped as data, the program's resources can be read without running any of its code.
    HMODULE module = LoadLibraryExW(program_path().c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(found, nullptr);
    // Resource data carries no terminating null, so the string's length has to come from
    // SizeofResource.
    const char* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
    const std::string manifest(data, SizeofResource(module, found));
    // The manifest version has four parts, so 1.2.3 is looked for as 1.2.3.0.
    for (const std::string& expected : {
             std::string("version=\"") + KESTROVA_VERSION + ".0\"",
             std::string("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
             std::string(">PerMonitorV2, PerMonitor</dpiAwareness>"),
             std::string(">UTF-8</activeCodePage>"),
         })
        EXPECT_NE(manifest.find(expected), std::string::npos) << expected;
    EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr);
    FreeLibrary(module);
}

}  // namespace
