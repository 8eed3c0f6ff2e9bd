#pragma once

// The command loop both bench hosts share: run.py writes one command per line on standard input
// and reads one answer line (or, for "dump", lines up to "end") from standard output.
//
//   wait N      wait until N events have come, or until none has come for 3 s; then 200 ms
//               more (to catch duplicates); answer with the counts
//   quit        end the process

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

namespace bench {

// Events by kind: the watcher's kinds, or the raw record actions of the bare reader.
struct Counts {
    std::atomic<uint64_t> create{0}, remove{0}, modify{0}, from{0}, to{0}, errors{0};

    uint64_t total() const {
        return create.load() + remove.load() + modify.load() + from.load() + to.load();
    }
};

inline void wait_for(const Counts& counts, uint64_t wanted) {
    using namespace std::chrono_literals;
    auto last_change = std::chrono::steady_clock::now();
    uint64_t last = counts.total();
    while (last < wanted && std::chrono::steady_clock::now() - last_change < 3s) {
        std::this_thread::sleep_for(1ms);
        if (const uint64_t now = counts.total(); now != last) {
            last = now;
            last_change = std::chrono::steady_clock::now();
        }
    }
    std::this_thread::sleep_for(200ms);
    std::printf("got %llu create %llu remove %llu modify %llu from %llu to %llu errors %llu\n",
                static_cast<unsigned long long>(counts.total()),
                static_cast<unsigned long long>(counts.create.load()),
                static_cast<unsigned long long>(counts.remove.load()),
                static_cast<unsigned long long>(counts.modify.load()),
                static_cast<unsigned long long>(counts.from.load()),
                static_cast<unsigned long long>(counts.to.load()),
                static_cast<unsigned long long>(counts.errors.load()));
    std::fflush(stdout);
}

// Answers commands until "quit" or the end of input. `other` gets the commands this loop does
// not know and says whether it knew them.
inline void serve(const Counts& counts, const std::function<bool(const std::string&)>& other) {
    std::string command;
    while (std::getline(std::cin, command)) {
        while (!command.empty() && (command.back() == '\r' || command.back() == '\n')) {
            command.pop_back();
        }
        if (command == "quit") break;
        if (command.starts_with("wait ")) {
            wait_for(counts, std::stoull(command.substr(5)));
        } else if (!other(command)) {
            std::printf("unknown command %s\n", command.c_str());
            std::fflush(stdout);
        }
    }
}

}  // namespace bench
