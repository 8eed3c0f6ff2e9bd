// The dialog facility: the page's dialog object. The program's own folder
// picker goes through AppHandle::pick_folder().

#include "core/registry.h"

namespace platform {

namespace {

constexpr std::string_view kPageObject = R"JS((function () {
  var k = window.__KESTROVA__;
  if (!k || k.dialog) return;
  k.dialog = Object.freeze({
    open: function (options) { return k.invoke('dialog.open', { options: options || {} }); },
    save: function (options) { return k.invoke('dialog.save', { options: options || {} }); },
    message: function (text, options) { return k.invoke('dialog.message', { message: String(text), options: options || {} }); }
  });
})();
)JS";

}  // namespace

const Module& dialog_module() {
    static const Module kModule{
        "dialog",
        true,
        kPageObject,
        {{"dialog", {{"dialog.message"}, {"dialog.open"}, {"dialog.save"}}}}};
    return kModule;
}

}  // namespace platform
