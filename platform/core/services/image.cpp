// Images held by page script. Declared so that they can be granted; not built yet.

#include "core/registry.h"

namespace platform {

const Module& image_module() {
    static const Module kModule{"image",
                                false,
                                {},
                                {{"image",
                                  {{"image.from_bytes"},
                                   {"image.from_path"},
                                   {"image.new"},
                                   {"image.rgba"},
                                   {"image.size"}}}}};
    return kModule;
}

}  // namespace platform
