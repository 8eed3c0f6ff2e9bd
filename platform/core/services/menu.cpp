// Menus built by page script. Declared so that they can be granted; not built
// yet (the program's own application menu goes through AppHandle).

#include "core/registry.h"

namespace platform {

// Declares the menu operations under one "menu" group, as names without handlers. The module has
// no page object, so it contributes only this table. A lookup by name depends on the exact
// spelling: "menu.set_as_window_menu" and "menu.set_as_windows_menu" are separate entries.
const Module& menu_module() {
    // An operation gets its behaviour from a second element in its entry, as in {"path.join",
    // path_op} in the path service. The table is const and built once, so entries cannot be added
    // while the program runs.
    static const Module kModule{"menu",
                                false,
                                {},
                                {{"menu",
                                  {{"menu.append"},
                                   {"menu.create_default"},
                                   {"menu.get"},
                                   {"menu.insert"},
                                   {"menu.is_checked"},
                                   {"menu.is_enabled"},
                                   {"menu.items"},
                                   {"menu.new"},
                                   {"menu.popup"},
                                   {"menu.prepend"},
                                   {"menu.remove"},
                                   {"menu.remove_at"},
                                   {"menu.set_accelerator"},
                                   {"menu.set_as_app_menu"},
                                   {"menu.set_as_help_menu"},
                                   {"menu.set_as_window_menu"},
                                   {"menu.set_as_windows_menu"},
                                   {"menu.set_checked"},
                                   {"menu.set_enabled"},
                                   {"menu.set_icon"},
                                   {"menu.set_text"},
                                   {"menu.text"}}}}};
    return kModule;
}

}  // namespace platform
