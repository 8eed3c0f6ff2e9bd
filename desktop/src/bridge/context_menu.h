#pragma once

#include <string>
#include <string_view>

namespace kestrova {

// The main window's right-click menu, as the page runs it: the text of
// bridge/context_menu.js with the home address filled in by the build. Plain
// ASCII, one immediately invoked function; evaluating it again in the same
// document does nothing.
extern const std::string_view kContextMenuScript;

// The script as the program evaluates it: the constant, with the home address
// the program runs with (it differs from the built one only in test builds
// told to use another port).
std::string context_menu_script();

}  // namespace kestrova
