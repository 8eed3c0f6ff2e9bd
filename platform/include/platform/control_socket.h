#pragma once

// Test builds only: the library that defines this is linked into nothing
// else. The end-to-end tests' way into the running program: one JSON request
// per line on a Unix socket (Linux) or a loopback TCP port (Windows), one JSON
// reply per line.

#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace platform {

using ControlHandler = std::function<Result<Json>(const AppHandle&, const Json& request)>;

class ControlSocket {
public:
    // Listens on `path`: the socket's path, or on Windows the port's number.
    // Answers "eval", "navigate", "stall_start" and "stall_stop" itself (the
    // Windows port "window_state" too) and hands every other request to
    // `handler`, on the socket's own thread.
    static Result<std::unique_ptr<ControlSocket>> start(AppHandle app, std::string path,
                                                        ControlHandler handler);
    // Stops listening and joins the socket's thread.
    virtual ~ControlSocket() = default;
};

}  // namespace platform
