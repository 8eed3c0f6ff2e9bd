// What the system does to a running program when the user logs off, for the
// end-to-end tests: asks the program's top-level window whether the session
// may end (WM_QUERYENDSESSION), then tells it that it ends (WM_ENDSESSION).
// Exit code 0 when the window said yes and took both messages in time, 2 when
// no such window was found, 1 otherwise.
//
// end_session.exe CLASS [TITLE]

#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: end_session CLASS [TITLE]\n");
        return 1;
    }
    HWND window = FindWindowW(argv[1], argc > 2 ? argv[2] : nullptr);
    if (!window) {
        std::fprintf(stderr, "no window of that class\n");
        return 2;
    }
    // The system waits a few seconds for each answer; a debug build under
    // Wine gets more.
    constexpr UINT kTimeoutMs = 60000;
    DWORD_PTR may_end = 0;
    if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL,
                             kTimeoutMs, &may_end)) {
        std::fprintf(stderr, "WM_QUERYENDSESSION not answered: %lu\n", GetLastError());
        return 1;
    }
    std::printf("WM_QUERYENDSESSION answered %lu\n", static_cast<unsigned long>(may_end));
    if (!may_end) return 1;
    DWORD_PTR ignored = 0;
    if (!SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL,
                             kTimeoutMs, &ignored)) {
        std::fprintf(stderr, "WM_ENDSESSION not answered: %lu\n", GetLastError());
        return 1;
    }
    std::printf("WM_ENDSESSION answered\n");
    return 0;
}
