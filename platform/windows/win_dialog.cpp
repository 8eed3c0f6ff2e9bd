// The dialog facility's folder picker: the common item dialog, picking folders.

#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>

#include "windows/win_backend.h"
#include "windows/win_text.h"

namespace platform::windows_backend {

namespace {

bool is_folder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(file_path(narrow(path)).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring home_folder() {
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &raw);
    TaskMem<wchar_t> path(raw);
    return SUCCEEDED(hr) && path ? std::wstring(path.get()) : std::wstring();
}

// Shows the dialog (a modal loop of its own) and waits for it. Nothing on a
// cancel, and nothing for a path that is not an existing folder: a typed
// path that does not exist can come back as a choice.
Result<std::optional<std::string>> run_folder_dialog(HWND owner, const std::wstring& start) {
    IFileOpenDialog* raw = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFileOpenDialog, reinterpret_cast<void**>(&raw));
    if (FAILED(hr)) return os_error("cannot create the folder dialog", hr);
    ComRef<IFileOpenDialog> dialog(raw);
    FILEOPENDIALOGOPTIONS options = 0;
    dialog.get()->GetOptions(&options);
    dialog.get()->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST |
                             FOS_NOCHANGEDIR);
    if (!start.empty()) {
        IShellItem* folder = nullptr;
        if (SUCCEEDED(SHCreateItemFromParsingName(start.c_str(), nullptr, IID_IShellItem,
                                                  reinterpret_cast<void**>(&folder)))) {
            ComRef<IShellItem> item(folder);
            dialog.get()->SetFolder(item.get());
        }
    }
    hr = dialog.get()->Show(owner);
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::string>{};
    if (FAILED(hr)) return os_error("the folder dialog failed", hr);
    IShellItem* result = nullptr;
    hr = dialog.get()->GetResult(&result);
    if (FAILED(hr)) return os_error("the folder dialog gave no folder", hr);
    ComRef<IShellItem> item(result);
    PWSTR name = nullptr;
    hr = item.get()->GetDisplayName(SIGDN_FILESYSPATH, &name);
    TaskMem<wchar_t> path(name);
    if (FAILED(hr) || !path) return os_error("the folder dialog's choice has no path", hr);
    const std::wstring chosen(path.get());
    if (!is_folder(chosen)) return std::optional<std::string>{};
    return std::optional<std::string>(narrow(chosen));
}

}  // namespace

void WinBackend::show_folder_dialog(std::function<void(std::optional<std::string>)> done) {
    expect_ui_thread("show_folder_dialog");
    dialog_requests_.push_back(std::move(done));
    // Shown from a message of its own rather than from here, inside the
    // hand-over's drain: the dialog's modal loop would keep the tasks queued
    // behind this one waiting, and run those handed over meanwhile first.
    PostMessageW(wake_.get(), kDialogMessage, 0, 0);
}

void WinBackend::open_folder_dialog() {
    // One at a time; the next request's message comes when this one closes.
    if (dialog_open_ || dialog_requests_.empty()) return;
    auto done = std::move(dialog_requests_.front());
    dialog_requests_.erase(dialog_requests_.begin());
    // Nobody is left to answer a dialog once the loop is ending.
    if (quitting_) {
        done(std::nullopt);
        return;
    }
    // Owned by the main window (the first one), which it keeps disabled.
    HWND owner = nullptr;
    if (!config().windows.empty())
        if (NativeWindow* main = find(config().windows.front().label)) owner = main->hwnd.get();
    // The folder chosen last, while it is still there; the user's home else.
    std::wstring start = widen(last_folder_);
    if (start.empty() || !is_folder(start)) start = home_folder();
    dialog_open_ = true;
    auto picked = run_folder_dialog(owner, start);
    dialog_open_ = false;
    std::optional<std::string> folder;
    // A dialog that the loop's end closed made no choice, whatever it says.
    if (!picked && !quitting_) {
        std::fprintf(stderr, "%s\n", picked.error().message.c_str());
    } else if (picked && picked.value() && !quitting_) {
        folder = *picked.value();
        last_folder_ = *folder;
    }
    done(std::move(folder));
    if (!dialog_requests_.empty()) PostMessageW(wake_.get(), kDialogMessage, 0, 0);
}

}  // namespace platform::windows_backend
