#pragma once

// Who may call what over the bridge, and what a request names. Pure: nothing
// here needs a runtime, a window or a thread, so the whole access table can be
// checked case by case.
//
// A call names either one of the program's commands (which the configured
// command origins and the local content may call, in every window) or an
// operation of the registry (which only a grant for the caller's window and
// origin allows).

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/registry.h"
#include "platform/config.h"
#include "platform/platform.h"

namespace platform {

// A request {"cmd": name, "args": {...}} taken apart.
struct BridgeCall {
    std::string command;
    Json args;
};

// A request's text, checked against the request limits before it is parsed.
Result<BridgeCall> parse_bridge_call(std::string_view text);
// A parsed request.
Result<BridgeCall> read_bridge_call(const Json& request);

class BridgeAccess {
public:
    BridgeAccess(const AppConfig& config, CommandTable commands);

    // Whether any command or operation answers `origin` in window `label`.
    bool may_call(std::string_view label, std::string_view origin) const;
    // Every origin for which may_call(label, origin) holds.
    std::vector<std::string> calling_origins(std::string_view label) const;

    // What a call resolves to once it is allowed and its arguments have the
    // shape it asks for: exactly one of the two.
    struct Target {
        const Command* command = nullptr;
        const Operation* operation = nullptr;
    };
    Result<Target> resolve(const Caller& caller, const std::string& name, const Json& args) const;

private:
    struct ExpandedGrant {
        Grant grant;
        // The grant's names expanded to operation names.
        std::set<std::string, std::less<>> operations;
    };
    bool command_origin(std::string_view origin) const;
    static bool grant_covers(const ExpandedGrant& g, std::string_view window,
                             std::string_view origin);

    CommandTable commands_;
    std::vector<std::string> command_origins_;
    std::vector<ExpandedGrant> grants_;
};

}  // namespace platform
