#pragma once

// The login-items service's backend primitive: whether the program starts
// when the user logs in. A backend that has one returns it from
// Runtime::login_items(); the page's autostart operations call it.

#include "platform/result.h"

namespace platform {

class LoginItems {
public:
    virtual ~LoginItems() = default;
    virtual Result<bool> is_enabled() = 0;
    virtual Result<> enable() = 0;
    virtual Result<> disable() = 0;
};

}  // namespace platform
