#pragma once

// A start-up trace for finding where the time between exec and the first
// page goes: once switched on, each step named below prints one line to
// standard error the first time it is reached,
//
//   startup-trace <us since process start> <CLOCK_MONOTONIC us> <thread CPU us> <step>
//
// The CPU time is the marking thread's (the UI thread for every step the
// program marks): unlike the wall-clock times it hardly grows when other
// programs take the processors.
//
// Switched off (the default) a mark costs one relaxed atomic load. Only test
// builds switch it on (from KESTROVA_TRACE_STARTUP); it changes nothing but
// standard error.

#include <string_view>

namespace platform::startup_trace {

// Any thread; before the application is built, so that its first steps count.
void enable();
bool enabled();
// Any thread. Later marks of a step already printed print nothing.
void mark(std::string_view step);

}  // namespace platform::startup_trace
