#pragma once

#include "platform/config.h"
#include "platform/platform.h"

namespace kestrova {

// The self-updater's section: the release endpoint on the service host and the
// key that update packages must be signed with.
platform::UpdaterConfig updater_config();

// Registered at start-up and then left alone: nothing in the program starts
// an update, and the access list grants its operations to no page.
platform::ServiceRegistration updater_registration();

}  // namespace kestrova
