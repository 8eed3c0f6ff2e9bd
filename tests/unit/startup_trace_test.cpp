#include "platform/startup_trace.h"

#include <gtest/gtest.h>
#include <time.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

long long monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// ctest runs each test in a process of its own, so switching the trace on
// here reaches no other test.
TEST(StartupTrace, SilentUntilSwitchedOnThenEachStepOnceWithItsTimes) {
    testing::internal::CaptureStderr();
    platform::startup_trace::mark("before");
    EXPECT_FALSE(platform::startup_trace::enabled());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    platform::startup_trace::enable();
    EXPECT_TRUE(platform::startup_trace::enabled());
    const long long from = monotonic_us();
    testing::internal::CaptureStderr();
    platform::startup_trace::mark("web context");
    platform::startup_trace::mark("load committed");
    platform::startup_trace::mark("web context");
    const std::string out = testing::internal::GetCapturedStderr();
    const long long to = monotonic_us();

    std::istringstream lines(out);
    std::vector<std::string> steps;
    long long last = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string tag, step;
        long long since_start = -1, at = -1, cpu = -1;
        fields >> tag >> since_start >> at >> cpu;
        std::getline(fields >> std::ws, step);
        EXPECT_EQ(tag, "startup-trace") << line;
        EXPECT_GE(at, from) << line;
        EXPECT_LE(at, to) << line;
        EXPECT_GE(at, last) << line;
        last = at;
        // Since this process started: more than nothing, less than the
        // monotonic clock itself.
        EXPECT_GT(since_start, 0) << line;
        EXPECT_LT(since_start, at) << line;
        // This thread's CPU time: some, and no more than the time it has run.
        // (Under Wine it also counts Wine's own start, before the process
        // counts as created.)
        EXPECT_GT(cpu, 0) << line;
#ifndef _WIN32
        EXPECT_LE(cpu, since_start) << line;
#endif
        steps.push_back(step);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"web context", "load committed"}));
}

}  // namespace
