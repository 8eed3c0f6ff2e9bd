#include "shell/build_extras.h"

namespace kestrova {

platform::Result<> start_build_extras(const platform::AppHandle&, Background&) { return {}; }

}  // namespace kestrova
