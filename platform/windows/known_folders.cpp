/*
 * Turns a folder kind into a path by asking Windows, through the shell for the fixed folders and
 * GetTempPathW for the temporary one; a system failure comes back as an error, with no fallback
 * path.
 */
#include "windows/known_folders.h"

#include <shlobj.h>
#include <windows.h>

#include "windows/win_handles.h"
#include "windows/win_text.h"

namespace platform::windows_backend {

namespace {

Result<std::string> shell_folder(const KNOWNFOLDERID& id, const char* what) {
    PWSTR raw = nullptr;
    // No COM needed: safe on any thread.
    const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw);
    // Takes the string before the check, because the shell's memory has to be released on the
    // error return too.
    TaskMem<wchar_t> path(raw);
    if (FAILED(hr) || !path)
        return os_error(std::string("cannot find the ") + what + " folder", hr);
    return narrow(path.get());
}

}  // namespace

Result<std::string> known_folder(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::Home: return shell_folder(FOLDERID_Profile, "user's");
        case KnownFolder::Config:
        case KnownFolder::Data: return shell_folder(FOLDERID_RoamingAppData, "application data");
        case KnownFolder::Cache:
            return shell_folder(FOLDERID_LocalAppData, "local application data");
        case KnownFolder::Temp: {
            std::wstring buffer(MAX_PATH + 1, L'\0');
            for (;;) {
                const DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
                if (n == 0) return os_error("cannot find the temporary folder", GetLastError());
                // On success the count leaves out the terminator; when the buffer is too small it
                // is the size needed, so the loop grows it and asks again.
                if (n < buffer.size()) {
                    buffer.resize(n);
                    break;
                }
                buffer.resize(n + 1);
            }
            // Named like the others: without the separator it ends in.
            if (buffer.size() > 3 && buffer.back() == L'\\') buffer.pop_back();
            return narrow(buffer);
        }
    }
    return make_error(ErrorCode::InvalidArguments, "no such folder");
}

}  // namespace platform::windows_backend
