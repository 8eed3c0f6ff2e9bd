// The tray icon as page script sees it. The program's own icon goes through
// Runtime::create_tray (AppHandle::create_tray_icon); the page-side
// operations are declared but not built, and answer that they are not
// available.

#include "core/registry.h"

namespace platform {

const Module& tray_module() {
    static const Module kModule{"tray",
                                false,
                                {},
                                {{"tray",
                                  {{"tray.get_by_id"},
                                   {"tray.new"},
                                   {"tray.remove_by_id"},
                                   {"tray.set_icon"},
                                   {"tray.set_icon_as_template"},
                                   {"tray.set_menu"},
                                   {"tray.set_show_menu_on_left_click"},
                                   {"tray.set_temp_dir_path"},
                                   {"tray.set_title"},
                                   {"tray.set_tooltip"},
                                   {"tray.set_visible"}}}}};
    return kModule;
}

}  // namespace platform
