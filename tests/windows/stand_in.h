#pragma once

// The tests' side of the stand-in loader (webview2_stand_in.cpp): test
// programs that build a backend load it in place of the real loader, and ask
// it what the backend did and to raise what a page would.

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace stand_in {

// The folder this program was started from, with a trailing separator.
inline std::wstring program_folder() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    path.resize(length);
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// This process's top-level window of `window_class` (any, when null) with
// `title` (any, when null). The tests of a run share one Wine desktop with
// the tests running beside them: a window found by class and title alone may
// be another test's.
inline HWND own_window(const wchar_t* window_class, const wchar_t* title = nullptr) {
    for (HWND hwnd = FindWindowExW(nullptr, nullptr, window_class, title); hwnd;
         hwnd = FindWindowExW(nullptr, hwnd, window_class, title)) {
        DWORD process = 0;
        GetWindowThreadProcessId(hwnd, &process);
        if (process == GetCurrentProcessId()) return hwnd;
    }
    return nullptr;
}

// Which loader the backends built from now on load.
inline void use_loader(const std::wstring& path) {
    SetEnvironmentVariableW(L"KESTROVA_TEST_WEBVIEW2_LOADER", path.c_str());
}
inline std::wstring stand_in_path() { return program_folder() + L"webview2_stand_in.dll"; }

class Loader {
    template <class F>
    F* entry(const char* name) {
        return reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }
    template <class F, class... Args>
    auto call(const char* name, Args... args) {
        return entry<F>(name)(args...);
    }
    template <class F>
    std::string text(const char* name) {
        const auto get = entry<F>(name);
        std::string out(get(nullptr, 0) + 1, '\0');
        out.resize(get(out.data(), out.size()));
        return out;
    }
    HMODULE module_;

public:
    Loader() : module_(LoadLibraryW(stand_in_path().c_str())) {}
    ~Loader() {
        if (module_) FreeLibrary(module_);
    }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    bool loaded() const { return module_ != nullptr; }

    void fail(const char* step) { call<void(const char*)>("stand_in_fail", step); }
    void reset() { call<void()>("stand_in_reset"); }
    std::string log() { return text<std::size_t(char*, std::size_t)>("stand_in_log"); }
    std::vector<std::string> scripts() {
        std::vector<std::string> out;
        const auto get = entry<std::size_t(std::size_t, char*, std::size_t)>("stand_in_script");
        for (std::size_t i = 0;; ++i) {
            const std::size_t size = get(i, nullptr, 0);
            if (size == SIZE_MAX) return out;
            std::string script(size + 1, '\0');
            get(i, script.data(), script.size());
            script.resize(size);
            out.push_back(std::move(script));
        }
    }
    int pages() { return call<int()>("stand_in_pages"); }
    void load(const wchar_t* uri) { call<void(const wchar_t*)>("stand_in_load", uri); }
    bool web_message(const wchar_t* source, const wchar_t* text) {
        return call<bool(const wchar_t*, const wchar_t*)>("stand_in_web_message", source, text);
    }
    int new_window(const wchar_t* uri) {
        return call<int(const wchar_t*)>("stand_in_new_window", uri);
    }
    int permission(int kind) { return call<int(int)>("stand_in_permission", kind); }
    int key(UINT key) { return call<int(UINT)>("stand_in_key", key); }
    void unreachable(const wchar_t* prefix, int status) {
        call<void(const wchar_t*, int)>("stand_in_unreachable", prefix, status);
    }
    void page_reload() { call<void()>("stand_in_page_reload"); }
    // One of the runtime's processes fails (COREWEBVIEW2_PROCESS_FAILED_KIND,
    // with a COREWEBVIEW2_PROCESS_FAILED_REASON); the handlers it reached.
    int process_failed(int kind, int reason = 0) {
        return call<int(int, int)>("stand_in_process_failed", kind, reason);
    }
    // While `hold`, ExecuteScript's completions wait; a render or browser
    // process that exits meanwhile loses them.
    void hold_scripts(bool hold) { call<void(bool)>("stand_in_hold_scripts", hold); }
    std::string html() { return text<std::size_t(char*, std::size_t)>("stand_in_html"); }
    bool resource(const wchar_t* uri) {
        return call<bool(const wchar_t*)>("stand_in_resource", uri);
    }
};

// Runs the thread's messages (the backend's, the stand-in's completions)
// until `done` holds or `timeout` has passed; whether it held.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return true;
}

}  // namespace stand_in
