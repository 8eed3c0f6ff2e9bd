#include "platform/startup_trace.h"

#include <time.h>
#ifdef __linux__
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

namespace platform::startup_trace {

namespace {

std::atomic<bool> on{false};
std::mutex marks_mutex;
std::int64_t start_us = 0;  // the process's start on the monotonic clock; marks_mutex

std::int64_t clock_us(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return std::int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

#ifdef __linux__
// The kernel keeps the start time in clock ticks since boot (CLOCK_BOOTTIME),
// 10 ms apart: fine for a first look; the start-up bench measures from just
// before exec on the monotonic clock itself and uses the third field.
std::int64_t process_start_us() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) return clock_us(CLOCK_MONOTONIC);
    // Field 22, counted from the state (field 3) after the command name.
    std::size_t at = paren + 2;
    for (int field = 3; field < 22 && at != std::string::npos; ++field) at = text.find(' ', at) + 1;
    const long long ticks = at == std::string::npos ? 0 : std::atoll(text.c_str() + at);
    const long per_second = sysconf(_SC_CLK_TCK);
    if (ticks <= 0 || per_second <= 0) return clock_us(CLOCK_MONOTONIC);
    const std::int64_t since_boot = ticks * 1000000 / per_second;
    return clock_us(CLOCK_MONOTONIC) - (clock_us(CLOCK_BOOTTIME) - since_boot);
}

#elif defined(_WIN32)
// The system keeps the creation time on the wall clock: the process's age is
// that against the wall clock now.
std::int64_t process_start_us() {
    FILETIME created, exited, kernel, user, now;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return clock_us(CLOCK_MONOTONIC);
    GetSystemTimePreciseAsFileTime(&now);
    const auto ticks = [](const FILETIME& t) {  // 100 ns each
        return (std::int64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return clock_us(CLOCK_MONOTONIC) - (ticks(now) - ticks(created)) / 10;
}
#else
std::int64_t process_start_us() { return clock_us(CLOCK_MONOTONIC); }
#endif

}  // namespace

void enable() {
    std::lock_guard lock(marks_mutex);
    if (on.load()) return;
    start_us = process_start_us();
    on.store(true);
}

bool enabled() { return on.load(std::memory_order_relaxed); }

void mark(std::string_view step) {
    if (!on.load(std::memory_order_relaxed)) return;
    const std::int64_t now = clock_us(CLOCK_MONOTONIC);
    const std::int64_t cpu = clock_us(CLOCK_THREAD_CPUTIME_ID);
    static std::set<std::string, std::less<>> seen;
    std::lock_guard lock(marks_mutex);
    if (seen.contains(step)) return;
    seen.emplace(step);
    std::fprintf(stderr, "startup-trace %lld %lld %lld %.*s\n",
                 static_cast<long long>(now - start_us), static_cast<long long>(now),
                 static_cast<long long>(cpu), static_cast<int>(step.size()), step.data());
    std::fflush(stderr);
}

}  // namespace platform::startup_trace
