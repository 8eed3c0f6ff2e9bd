#pragma once

#include <string>
#include <utility>
#include <variant>

namespace platform {

// What kind of failure an Error is, for callers that act on it.
enum class ErrorCode {
    Failed,            // nothing more specific applies
    NotFound,          // no such window, command, resource or file
    NotAllowed,        // refused by the access list
    InvalidArguments,  // the request itself is malformed
    Unavailable,       // declared but not built, or not registered in this build
    Io,                // the operating system refused
};

// An expected failure, carried as a value. The message is what a caller may
// show or forward to page script.
struct Error {
    std::string message;
    ErrorCode code = ErrorCode::Failed;
};

// Value-or-error, the small subset of std::expected that the code needs
// (g++ 12 has no <expected> in C++20 mode).
template <class T = void>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const { return v_.index() == 0; }
    bool ok() const { return v_.index() == 0; }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}

    explicit operator bool() const { return ok_; }
    bool ok() const { return ok_; }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool ok_ = true;
};

inline Error make_error(ErrorCode code, std::string message) {
    return Error{std::move(message), code};
}
inline Error make_error(std::string message) { return Error{std::move(message)}; }

}  // namespace platform
