// The caller's web view.

#include "core/registry.h"
#include "core/runtime.h"

namespace platform {

namespace {

// Reports the position or size of the caller's web view and toggles its developer tools. One
// template serves both geometry answers: rect<true> gives x and y, rect<false> gives width and
// height, both from the webview rectangle of a fresh geometry read. The window is taken from the
// caller, so arguments cannot select another one.
template <bool Position>
Result<Json> rect(CallContext& call, const Json&) {
    auto g = call.runtime.window_geometry(call.caller.window);
    if (!g) return g.error();
    const Rect& r = g->webview;
    if (Position) return Json{{"x", r.position.x}, {"y", r.position.y}};
    return Json{{"width", r.size.width}, {"height", r.size.height}};
}

Result<Json> toggle_devtools(CallContext& call, const Json&) {
    if (auto r = call.runtime.toggle_devtools(call.caller.window); !r) return r.error();
    return Json(nullptr);
}

}  // namespace

const Module& webview_module() {
    // webview.list shares its handler, list_windows, with window.list, so a change there affects
    // both.
    static const Module kModule{"webview",
                                false,
                                {},
                                {{"webview",
                                  {{"webview.list", list_windows},
                                   {"webview.toggle_devtools", toggle_devtools},
                                   {"webview.position", rect<true>},
                                   {"webview.size", rect<false>}}},
                                 // Granted to no page.
                                 {"webview_control", {{"webview.navigate"}}}}};
    return kModule;
}

}  // namespace platform
