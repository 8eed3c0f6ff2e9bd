/*
 * Reads bridge requests into a command name with arguments and decides which callers may run them.
 * The constructor copies the configured grants and expands their names once; the later checks only
 * read those tables. may_call() and calling_origins() answer the broad question of whether an
 * origin has any access to a window, while resolve() decides one particular call. resolve() tries
 * the program's commands before the registry, and checks permission before the arguments.
 */
#include "core/bridge_access.h"

#include <algorithm>
#include <utility>

#include "core/request_limits.h"

namespace platform {

namespace {

bool matches(ArgType type, const Json& value) {
    switch (type) {
        case ArgType::Boolean: return value.is_boolean();
        case ArgType::Number: return value.is_number();
        case ArgType::String: return value.is_string();
        case ArgType::Object: return value.is_object();
        case ArgType::Array: return value.is_array();
        case ArgType::Any: return true;
    }
    // Reached only by a value outside the enumerators. With no default case, compilers can warn
    // when a new ArgType is not handled above.
    return false;
}

const char* type_name(ArgType type) {
    switch (type) {
        case ArgType::Boolean: return "a boolean";
        case ArgType::Number: return "a number";
        case ArgType::String: return "a string";
        case ArgType::Object: return "an object";
        case ArgType::Array: return "an array";
        case ArgType::Any: return "a value";
    }
    return "a value";
}

bool listed(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

Error not_allowed(std::string_view name, const Caller& caller) {
    return make_error(ErrorCode::NotAllowed, printable_name(name) + " not allowed on window \"" +
                                                 caller.window + "\" for origin " + caller.origin);
}

}  // namespace

Result<BridgeCall> read_bridge_call(const Json& request) {
    if (!request.is_object())
        return make_error(ErrorCode::InvalidArguments,
                          "malformed bridge request: expected an object");
    const auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string())
        return make_error(ErrorCode::InvalidArguments,
                          "malformed bridge request: the command name must be a string");
    // A request without "args" gets an empty object, so {"cmd": "x"} is complete. Arguments of
    // another type are kept as they are and refused later by resolve().
    return BridgeCall{cmd->get<std::string>(), request.value("args", Json::object())};
}

Result<BridgeCall> parse_bridge_call(std::string_view text) {
    if (auto checked = check_request_text(text); !checked) return checked.error();
    auto parsed = parse_request(text);
    if (!parsed) return parsed.error();
    return read_bridge_call(*parsed);
}

BridgeAccess::BridgeAccess(const AppConfig& config, CommandTable commands)
    : commands_(std::move(commands)), command_origins_(config.command_origins) {
    for (const Grant& grant : config.access) {
        ExpandedGrant expanded{grant, {}};
        // One configured name may stand for several operations; the set removes duplicates when
        // names overlap.
        for (const std::string& name : grant.operations)
            for (std::string_view op : resolve_grant_name(name)) expanded.operations.emplace(op);
        grants_.push_back(std::move(expanded));
    }
}

bool BridgeAccess::command_origin(std::string_view origin) const {
    return origin == kLocalOrigin || listed(command_origins_, origin);
}

bool BridgeAccess::grant_covers(const ExpandedGrant& g, std::string_view window,
                                std::string_view origin) {
    // Local content is governed by the grant's local_content flag alone; listing the local origin
    // among remote_origins has no effect. Window and origin must both match, and an empty window
    // list covers no window.
    const bool local = origin == kLocalOrigin;
    return listed(g.grant.windows, window) &&
           (local ? g.grant.local_content : listed(g.grant.remote_origins, origin));
}

bool BridgeAccess::may_call(std::string_view label, std::string_view origin) const {
    // An origin allowed to use commands has nothing to call when the table is empty, so it then
    // needs a grant.
    if (!commands_.empty() && command_origin(origin)) return true;
    return std::any_of(grants_.begin(), grants_.end(),
                       [&](const ExpandedGrant& g) { return grant_covers(g, label, origin); });
}

std::vector<std::string> BridgeAccess::calling_origins(std::string_view label) const {
    // Access comes only from the command origins, the local origin or a grant, so these candidates
    // cover every origin that can pass may_call(). Grants for other windows add candidates too,
    // which the filter below removes.
    std::vector<std::string> candidates = command_origins_;
    candidates.emplace_back(kLocalOrigin);
    for (const ExpandedGrant& g : grants_)
        candidates.insert(candidates.end(), g.grant.remote_origins.begin(),
                          g.grant.remote_origins.end());
    std::vector<std::string> origins;
    for (std::string& origin : candidates) {
        // An origin named both as a command origin and in a grant is returned once. Both tests
        // read the string before it is moved.
        if (may_call(label, origin) && !listed(origins, origin))
            origins.push_back(std::move(origin));
    }
    return origins;
}

Result<BridgeAccess::Target> BridgeAccess::resolve(const Caller& caller, const std::string& name,
                                                   const Json& args) const {
    // A command hides a registry operation of the same name. If the origin may not use commands,
    // the call fails here even when a grant covers that operation.
    if (auto it = std::find_if(commands_.begin(), commands_.end(),
                               [&](const Command& c) { return c.name == name; });
        it != commands_.end()) {
        if (!command_origin(caller.origin)) return not_allowed(name, caller);
        const auto invalid = [&](const std::string& why) {
            return make_error(ErrorCode::InvalidArguments,
                              "invalid args for command " + printable_name(name) + ": " + why);
        };
        if (!args.is_object()) return invalid("expected an object");
        // Only declared arguments are checked; extra keys are let through. A null value counts as
        // missing, even for ArgType::Any.
        for (const ArgSpec& spec : it->args) {
            auto arg = args.find(spec.name);
            if (arg == args.end() || arg->is_null())
                return invalid("missing required key " + spec.name);
            if (!matches(spec.type, *arg))
                return invalid("key " + spec.name + " must be " + type_name(spec.type));
        }
        // The target points into commands_, so it must not outlive this BridgeAccess.
        return Target{&*it, nullptr};
    }

    const Operation* op = find_operation(name);
    if (!op)
        return make_error(ErrorCode::NotFound, "command " + printable_name(name) + " not found");
    // One grant must cover the window, the origin and the operation together. If one grant gives
    // "main" operation A and another gives "other" operation B, "main" still cannot call B.
    const bool allowed = std::any_of(grants_.begin(), grants_.end(), [&](const ExpandedGrant& g) {
        return grant_covers(g, caller.window, caller.origin) && g.operations.contains(name);
    });
    if (!allowed) return not_allowed(name, caller);
    if (!args.is_object())
        return make_error(ErrorCode::InvalidArguments,
                          "invalid args for " + name + ": expected an object");
    // An operation can be registered without a function to run. This is tested last, so a caller
    // without a grant gets NotAllowed instead.
    if (!op->run) return make_error(ErrorCode::Unavailable, name + " is not available yet");
    return Target{nullptr, op};
}

}  // namespace platform
