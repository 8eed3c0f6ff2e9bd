#pragma once

// For tests only: not part of the platform interface, and built into test
// builds only.

#include <cstddef>

namespace platform::windows_backend {

// Size of each change buffer of the watchers created from now on; 0 restores the normal
// 64 KiB. A small one makes the system drop records in a burst it would otherwise keep.
void set_change_buffer_size_for_testing(std::size_t bytes);

}  // namespace platform::windows_backend
