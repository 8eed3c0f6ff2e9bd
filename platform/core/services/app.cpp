// Application information.

#include "core/registry.h"
#include "core/runtime.h"

namespace platform {

namespace {

// Answers page script's questions about the application itself. Name, version and identifier are
// read from the runtime's configuration at each call, while the shell version is the constant here
// and so does not follow the product's version. The handlers ignore their arguments and none
// returns an error; app_module() binds them to the operation names.
constexpr std::string_view kShellVersion = "1.0.0";

Result<Json> name(CallContext& call, const Json&) {
    return Json(call.runtime.config().product_name);
}
Result<Json> version(CallContext& call, const Json&) { return Json(call.runtime.config().version); }
Result<Json> identifier(CallContext& call, const Json&) {
    return Json(call.runtime.config().identifier);
}
Result<Json> shell_version(CallContext&, const Json&) { return Json(std::string(kShellVersion)); }
// Not installed from a bundle format of its own.
Result<Json> bundle_type(CallContext&, const Json&) { return Json(nullptr); }

}  // namespace

const Module& app_module() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The two listener entries carry a name and no handler.
    static const Module kModule{"app",
                                false,
                                {},
                                {{"app",
                                  {{"app.bundle_type", bundle_type},
                                   {"app.identifier", identifier},
                                   {"app.name", name},
                                   // Application-level listeners have nothing native to
                                   // report on this platform yet.
                                   {"app.register_listener"},
                                   {"app.remove_listener"},
                                   {"app.shell_version", shell_version},
                                   {"app.version", version}}}}};
    return kModule;
}

}  // namespace platform
