#pragma once

// A file descriptor, closed with its owner.

#include <unistd.h>

#include "core/unique_handle.h"

namespace platform::linux_backend {

struct FdTraits {
    using Handle = int;
    static Handle null() { return -1; }
    static void release(Handle fd) noexcept { ::close(fd); }
};
using Fd = UniqueHandle<FdTraits>;

}  // namespace platform::linux_backend
