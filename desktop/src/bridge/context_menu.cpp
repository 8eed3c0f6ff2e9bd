#include "bridge/context_menu.h"

#include "build_config.h"
#include "shell/config.h"

namespace kestrova {

std::string context_menu_script() {
    std::string script(kContextMenuScript);
    // Test builds may serve the hosted page on a port of the run's choosing
    // (see service_host()); the menu's way home has to follow it.
    const std::string built = "var HOME = 'https://" + std::string(build::kServiceHost) + "/app';";
    if (const std::size_t at = script.find(built); at != std::string::npos)
        script.replace(at, built.size(), "var HOME = '" + home_address() + "';");
    return script;
}

}  // namespace kestrova
