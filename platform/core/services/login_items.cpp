// Login items: whether the program starts when the user logs in, as the
// page's autostart object. Backed by Runtime::login_items().

#include "core/registry.h"
#include "core/runtime.h"

namespace platform {

namespace {

// Lets page script turn start at login on or off and ask for its state. The script adds a frozen
// autostart object once, and its methods invoke the operations bound in login_items_module(), so
// the names in both places must match. Each handler first gets the login items through backend()
// and passes a failure on as its own error.
constexpr std::string_view kPageObject = R"JS((function () {
  var k = window.__KESTROVA__;
  if (!k || k.autostart) return;
  k.autostart = Object.freeze({
    enable: function () { return k.invoke('autostart.enable', {}); },
    disable: function () { return k.invoke('autostart.disable', {}); },
    isEnabled: function () { return k.invoke('autostart.is_enabled', {}); }
  });
})();
)JS";

Result<LoginItems*> backend(CallContext& call) {
    LoginItems* items = call.runtime.login_items();
    // A null pointer means this runtime has no login items; turning it into an error here lets the
    // handlers dereference the result without a check of their own.
    if (!items)
        return make_error(ErrorCode::Unavailable,
                          std::string(call.operation) + " is not available yet");
    return items;
}

Result<Json> is_enabled(CallContext& call, const Json&) {
    auto items = backend(call);
    if (!items) return items.error();
    auto enabled = (*items)->is_enabled();
    // This tests whether the query failed, not whether the item is on: a successful "false" passes
    // and is returned below.
    if (!enabled) return enabled.error();
    return Json(*enabled);
}

Result<Json> enable(CallContext& call, const Json&) {
    auto items = backend(call);
    if (!items) return items.error();
    if (auto r = (*items)->enable(); !r) return r.error();
    return Json(nullptr);
}

Result<Json> disable(CallContext& call, const Json&) {
    auto items = backend(call);
    if (!items) return items.error();
    if (auto r = (*items)->disable(); !r) return r.error();
    return Json(nullptr);
}

}  // namespace

const Module& login_items_module() {
    static const Module kModule{"login_items",
                                true,
                                kPageObject,
                                {{"autostart",
                                  {{"autostart.disable", disable},
                                   {"autostart.enable", enable},
                                   {"autostart.is_enabled", is_enabled}}}}};
    return kModule;
}

}  // namespace platform
