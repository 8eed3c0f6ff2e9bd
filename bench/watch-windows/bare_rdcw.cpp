// The least a recursive ReadDirectoryChangesW reader can do, for run.py: one directory handle on
// a completion port, a 64 KiB buffer that the system fills while the last one is gone through,
// and a count of the records by action. No paths are built, nothing is scanned or handed on.
//
//   bare_rdcw FOLDER
//
// Like the watcher it opens every folder of the tree once before it says "ready": under Wine a
// folder that was there before the watch reports nothing until some program has opened it.

#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_protocol.h"

namespace {

// Size in bytes of one read's worth of records. wmain allocates each buffer as kBufferSize / 4 =
// 16,384 DWORDs, which gives the DWORD alignment ReadDirectoryChangesW demands.
constexpr DWORD kBufferSize = 64 * 1024;
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                          FILE_NOTIFY_CHANGE_SECURITY;
// Completion key of the packet wmain posts to end the reader. The directory is tied to the port
// with key 0, so a key of 1 cannot belong to a change notification.
constexpr ULONG_PTR kStop = 1;

void open_tree(const std::wstring& top) {
    // Folders still to be listed, kept on an explicit stack instead of recursing, so a deep tree
    // costs heap and not thread stack.
    std::vector<std::wstring> pending{top};
    while (!pending.empty()) {
        const std::wstring folder = pending.back();
        pending.pop_back();
        WIN32_FIND_DATAW entry;
        const HANDLE find = ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                               FindExSearchNameMatch, nullptr, 0);
        if (find == INVALID_HANDLE_VALUE) continue;
        do {
            const std::wstring name = entry.cFileName;
            if (name != L"." && name != L".." &&
                (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                pending.push_back(folder + L"\\" + name);
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_rdcw FOLDER\n");
        return 2;
    }
    const std::wstring folder = std::wstring(L"\\\\?\\") + argv[1];
    // Backup semantics is what lets CreateFileW open a folder at all, and the overlapped flag lets
    // its reads finish on the completion port.
    const HANDLE dir = ::CreateFileW(
        folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (dir == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the folder: error %lu\n", ::GetLastError());
        return 1;
    }
    const HANDLE port = ::CreateIoCompletionPort(dir, nullptr, 0, 1);
    std::unique_ptr<DWORD[]> buffers[2] = {std::make_unique<DWORD[]>(kBufferSize / 4),
                                           std::make_unique<DWORD[]>(kBufferSize / 4)};
    OVERLAPPED overlapped{};
    int reading = 0;
    // Starts a read into buffers[reading]. One OVERLAPPED is enough because at most one read is
    // pending: the reader thread calls this again after the previous read has completed.
    const auto arm = [&] {
        overlapped = OVERLAPPED{};
        return ::ReadDirectoryChangesW(dir, buffers[reading].get(), kBufferSize, TRUE, kFilter,
                                       nullptr, &overlapped, nullptr);
    };
    if (!arm()) {
        std::fprintf(stderr, "ReadDirectoryChangesW failed: error %lu\n", ::GetLastError());
        return 1;
    }
    open_tree(folder);

    bench::Counts counts;
    std::thread reader([&] {
        for (;;) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* done = nullptr;
            const BOOL ok = ::GetQueuedCompletionStatus(port, &bytes, &key, &done, INFINITE);
            // A failed wait without an OVERLAPPED means no packet was taken off the port. A failed
            // read does carry one and goes on to be counted as an error.
            if (key == kStop || (!ok && done == nullptr)) return;
            const int filled = reading;
            reading ^= 1;
            // The other buffer goes to the system before this one is parsed, so changes made
            // meanwhile have somewhere to land. With reading at 0, filled becomes 0 and reading 1;
            // the next completion swaps them back.
            if (!arm()) return;
            // Zero bytes on a successful read means more changes came than the buffer could hold
            // and their records were dropped, so it adds one error and no events.
            if (!ok || bytes == 0) {
                ++counts.errors;
                continue;
            }
            const auto* base = reinterpret_cast<const std::byte*>(buffers[filled].get());
            for (DWORD pos = 0;;) {
                FILE_NOTIFY_INFORMATION record;
                std::memcpy(&record, base + pos, offsetof(FILE_NOTIFY_INFORMATION, FileName));
                switch (record.Action) {
                    case FILE_ACTION_ADDED: ++counts.create; break;
                    case FILE_ACTION_REMOVED: ++counts.remove; break;
                    case FILE_ACTION_MODIFIED: ++counts.modify; break;
                    case FILE_ACTION_RENAMED_OLD_NAME: ++counts.from; break;
                    case FILE_ACTION_RENAMED_NEW_NAME: ++counts.to; break;
                    default: break;
                }
                if (record.NextEntryOffset == 0 || pos + record.NextEntryOffset >= bytes) break;
                pos += record.NextEntryOffset;
            }
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    bench::serve(counts, [](const std::string&) { return false; });
    ::PostQueuedCompletionStatus(port, 0, kStop, nullptr);
    reader.join();
    ::CancelIoEx(dir, &overlapped);
    ::CloseHandle(dir);
    ::CloseHandle(port);
    return 0;
}
