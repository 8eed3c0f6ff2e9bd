#pragma once

// The session bus as this program meets it: it may be missing, and it may
// go away and come back while the program runs all day in the tray.

#include <gio/gio.h>

#include <optional>
#include <string>

namespace platform::linux_backend {

// The address the session's bus is at: DBUS_SESSION_BUS_ADDRESS, else the
// bus in the runtime folder; none when neither names one.
std::optional<std::string> session_bus_address();

// Before anything can look for a bus, and before any other thread runs:
// puts the address in DBUS_SESSION_BUS_ADDRESS, the bus found or, with none
// configured, one that never connects. Without one GLib and libdbus would
// launch a private bus (and, through it, an accessibility bus) for this
// process and its helpers, which nobody else would ever meet and which
// would outlive it. With the variable set, later changes to it replace its
// value in place, which other threads reading the environment can bear.
void settle_bus_address();

// While it lives, processes started get no session bus. WebKit's network
// process reads its settings through GLib's shared connection, which ends
// the process when the bus goes, and the pages' latest stored data with it;
// without a bus it reads them all the same, and only misses changes made
// while it runs. This process's own connection must exist by then: its
// address is read when it is made.
class BusHiddenFromChildren {
public:
    BusHiddenFromChildren();
    ~BusHiddenFromChildren();
    BusHiddenFromChildren(const BusHiddenFromChildren&) = delete;
    BusHiddenFromChildren& operator=(const BusHiddenFromChildren&) = delete;

private:
    std::optional<std::string> address_;
};

// The same place without the identity of the bus that was there (its
// "guid"): a bus started anew at the address has another one.
std::string place_of(const std::string& address);

// GLib's shared connection ends the whole process when the bus closes; this
// program goes on without it.
void survive_bus_close(GDBusConnection* bus);

}  // namespace platform::linux_backend
