// Writes through a null pointer after saying it is about to, so that a test
// can tell a crash from a program that never started.

#include <cstdio>

int main() {
    std::puts("crash_probe: writing through a null pointer");
    std::fflush(stdout);
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    std::puts("crash_probe: still running");
    return 0;
}
