// The self-updater as page script sees it. No page is granted it.

#include "core/registry.h"

namespace platform {

namespace {

// Gives page script a frozen updater object whose methods invoke the updater operations with empty
// arguments. The script does nothing when the bridge object is absent or already has an updater,
// so a second run keeps the first object. updater_module() declares the matching operation names,
// without handlers.
constexpr std::string_view kPageObject = R"JS((function () {
  var k = window.__KESTROVA__;
  if (!k || k.updater) return;
  k.updater = Object.freeze({
    check: function () { return k.invoke('updater.check', {}); },
    download: function () { return k.invoke('updater.download', {}); },
    install: function () { return k.invoke('updater.install', {}); },
    downloadAndInstall: function () { return k.invoke('updater.download_and_install', {}); }
  });
})();
)JS";

}  // namespace

const Module& updater_module() {
    static const Module kModule{"updater",
                                true,
                                kPageObject,
                                {{"updater",
                                  {{"updater.check"},
                                   {"updater.download"},
                                   {"updater.install"},
                                   {"updater.download_and_install"}}}}};
    return kModule;
}

}  // namespace platform
