// The web-view SDK as the Windows build uses it: WebView2.h compiles with
// MinGW under the project's warnings, and the loader DLL that ships next to
// each program loads from there and runs.

#include <windows.h>
// Windows first: the SDK's header expects its types.
#include <WebView2.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The folder this program was started from, with a trailing separator.
std::wstring program_folder() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    path.resize(length);
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

struct Library {
    HMODULE handle;
    ~Library() {
        if (handle) FreeLibrary(handle);
    }
};

// An entry point of the loader, with the type the header declares for it.
template <typename Function>
Function* entry(HMODULE module, const char* name) {
    return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

TEST(WebView2Sdk, LoaderNextToTheProgramLoadsAndAnswers) {
    const std::wstring path = program_folder() + L"WebView2Loader.dll";
    Library loader{LoadLibraryW(path.c_str())};
    ASSERT_NE(loader.handle, nullptr) << "LoadLibraryW error " << GetLastError();

    // The entry points the backend calls.
    EXPECT_NE(entry<decltype(CreateCoreWebView2EnvironmentWithOptions)>(
                  loader.handle, "CreateCoreWebView2EnvironmentWithOptions"),
              nullptr);
    EXPECT_NE(entry<decltype(GetAvailableCoreWebView2BrowserVersionString)>(
                  loader.handle, "GetAvailableCoreWebView2BrowserVersionString"),
              nullptr);

    // One that needs no installed runtime, so it runs here too.
    auto compare = entry<decltype(CompareBrowserVersions)>(loader.handle, "CompareBrowserVersions");
    ASSERT_NE(compare, nullptr);
    int order = 0;
    ASSERT_EQ(compare(L"1.0.4314.35", L"1.0.2903.40", &order), S_OK);
    EXPECT_GT(order, 0);
    ASSERT_EQ(compare(L"120.0.1.2", L"120.0.1.2", &order), S_OK);
    EXPECT_EQ(order, 0);
}

}  // namespace
