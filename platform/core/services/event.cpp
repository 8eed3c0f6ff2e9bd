// Application events between page script and native code.

#include "core/registry.h"
#include "core/runtime.h"

namespace platform {

namespace {

// Lets page script register for named events, drop a registration and send events. Each handler
// checks its arguments first and then hands over to the runtime or its page lane, taking the
// window from the call's caller and not from the arguments. An event name that is absent, not a
// string or empty gives nullopt here, which the handlers turn into the same "missing argument"
// error.
std::optional<std::string> event_name(const Json& args) {
    auto it = args.find("event");
    if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

Error missing(std::string_view op, const char* key) {
    return make_error(ErrorCode::InvalidArguments,
                      std::string(op) + ": missing argument \"" + key + "\"");
}

Result<Json> listen(CallContext& call, const Json& args) {
    auto name = event_name(args);
    if (!name) return missing(call.operation, "event");
    // The listener is recorded under the caller's window and origin, and the value
    // add_script_listener returns is the page's answer.
    return Json(call.runtime.page_lane().add_script_listener(call.caller.window, call.caller.origin,
                                                             std::move(*name)));
}

Result<Json> unlisten(CallContext& call, const Json& args) {
    auto it = args.find("id");
    // Only an unsigned JSON integer passes: 7 does, while -1, 7.5 and "7" are reported as missing.
    if (it == args.end() || !it->is_number_unsigned()) return missing(call.operation, "id");
    // A page can only drop its own window's listeners.
    call.runtime.page_lane().remove_script_listener(call.caller.window, it->get<std::uint64_t>());
    return Json(nullptr);
}

Result<Json> emit(CallContext& call, const Json& args) {
    auto name = event_name(args);
    if (!name) return missing(call.operation, "event");
    // The payload is optional and becomes null when absent. value() throws on anything but an
    // object, but finding "event" has already shown that args is one.
    if (auto r = call.runtime.emit(*name, args.value("payload", Json(nullptr))); !r)
        return r.error();
    return Json(nullptr);
}

// Only the script listeners of the target window.
Result<Json> emit_to(CallContext& call, const Json& args) {
    auto name = event_name(args);
    if (!name) return missing(call.operation, "event");
    auto target = args.find("target");
    if (target == args.end() || !target->is_string()) return missing(call.operation, "target");
    // This goes straight to the page lane with a target, where emit() above goes through the
    // runtime.
    if (auto r = call.runtime.page_lane().emit(*name, args.value("payload", Json(nullptr)),
                                               target->get_ref<const std::string&>());
        !r)
        return r.error();
    return Json(nullptr);
}

}  // namespace

const Module& event_module() {
    static const Module kModule{"event",
                                false,
                                {},
                                {{"event",
                                  {{"event.emit", emit},
                                   {"event.emit_to", emit_to},
                                   {"event.listen", listen},
                                   {"event.unlisten", unlisten}}}}};
    return kModule;
}

}  // namespace platform
