#pragma once

// One release-on-destroy owner for every kind of native handle. A backend
// describes a kind of handle with a traits type:
//
//     struct Traits {
//         using Handle = ...;                     // cheap to copy
//         static Handle null();                   // the "owns nothing" value
//         static void release(Handle) noexcept;   // gives the handle back
//     };
//
// and gets a move-only owner that releases exactly once.

#include <utility>

namespace platform {

template <class Traits>
class UniqueHandle {
public:
    using Handle = typename Traits::Handle;

    UniqueHandle() noexcept : handle_(Traits::null()) {}
    explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    Handle get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return !(handle_ == Traits::null()); }

    // Gives up ownership without releasing.
    Handle release() noexcept { return std::exchange(handle_, Traits::null()); }

    void reset(Handle handle = Traits::null()) noexcept {
        Handle old = std::exchange(handle_, handle);
        if (!(old == Traits::null())) Traits::release(old);
    }

    // For a call that hands a new handle out through a pointer: releases
    // what is owned now and gives the place for the new one.
    Handle* out() noexcept {
        reset();
        return &handle_;
    }

private:
    Handle handle_;
};

}  // namespace platform
