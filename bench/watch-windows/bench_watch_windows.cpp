// The folder watcher as the program uses it, for run.py: the platform's FsWatcher with its reader
// thread, the event channel and a forwarding thread that takes every batch off it, as the
// program's folder watch does. The forwarding thread counts events by kind where the program
// would write page messages.
//
//   bench_watch_windows FOLDER
//
// Commands beyond those of host_protocol.h:
//   hold        the next batch holds the reader thread up (as if starved of CPU) until "release"
//   release     lets it go on; from then on every event is also kept as "Kind path" text
//   overflows   answers with how many overflows the watcher reported
//   dump        prints the events kept since "release", then "end"

#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_protocol.h"
#include "platform/channel.h"
#include "platform/fs_watcher.h"
#include "windows/win_text.h"

int wmain(int argc, wchar_t** argv) {
    using namespace platform;
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_watch_windows FOLDER\n");
        return 2;
    }
    bench::Counts counts;
    std::atomic<bool> hold{false};
    std::atomic<bool> keep{false};
    std::atomic<uint64_t> overflows{0};
    const HANDLE released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::mutex kept_mutex;
    std::vector<std::string> kept;

    auto [sender, receiver] = Channel<WatchBatch>::make();
    auto created = FsWatcher::create([&, sender = std::make_shared<Channel<WatchBatch>::Sender>(
                                             std::move(sender))](WatchBatch batch) {
        sender->send(std::move(batch));
        if (hold.exchange(false)) ::WaitForSingleObject(released, INFINITE);
    });
    if (!created) {
        std::fprintf(stderr, "%s\n", created.error().message.c_str());
        return 1;
    }
    std::unique_ptr<FsWatcher> watcher = std::move(created).value();
    std::thread forwarder([&, receiver = std::move(receiver)]() mutable {
        while (auto batch = receiver.recv()) {
            for (const WatchItem& item : *batch) {
                const auto* event = std::get_if<ChangeEvent>(&item);
                if (event == nullptr) {
                    ++counts.errors;
                    if (std::get<Error>(item).message.find("overflowed") != std::string::npos) {
                        ++overflows;
                    }
                    continue;
                }
                switch (event->kind) {
                    case ChangeKind::Create: ++counts.create; break;
                    case ChangeKind::Remove: ++counts.remove; break;
                    case ChangeKind::Modify: ++counts.modify; break;
                    case ChangeKind::RenameFrom: ++counts.from; break;
                    case ChangeKind::RenameTo: ++counts.to; break;
                }
                if (keep.load()) {
                    std::lock_guard lock(kept_mutex);
                    kept.push_back(std::string(kind_text(event->kind)) + " " + event->paths[0]);
                }
            }
        }
    });
    if (Result<> watched = watcher->watch(windows_backend::narrow(argv[1])); !watched) {
        std::fprintf(stderr, "%s\n", watched.error().message.c_str());
        watcher.reset();
        forwarder.join();
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    bench::serve(counts, [&](const std::string& command) {
        if (command == "hold") {
            hold = true;
        } else if (command == "release") {
            keep = true;
            ::SetEvent(released);
        } else if (command == "overflows") {
            std::printf("overflows %llu\n", static_cast<unsigned long long>(overflows.load()));
        } else if (command == "dump") {
            std::lock_guard lock(kept_mutex);
            for (const std::string& line : kept) std::printf("%s\n", line.c_str());
            std::printf("end\n");
        } else {
            return false;
        }
        if (command == "hold" || command == "release") std::printf("ok\n");
        std::fflush(stdout);
        return true;
    });
    ::SetEvent(released);
    watcher.reset();  // closes the channel
    forwarder.join();
    ::CloseHandle(released);
    return 0;
}
