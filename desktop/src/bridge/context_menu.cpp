/*
 * Builds the context-menu script anew on each call, leaving the home address to with_run_home().
 */
#include "bridge/context_menu.h"

#include "shell/build_extras.h"

namespace kestrova {

std::string context_menu_script() { return with_run_home(kContextMenuScript); }

}  // namespace kestrova
