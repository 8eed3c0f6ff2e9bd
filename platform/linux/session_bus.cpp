#include "linux/session_bus.h"

#include <cstdlib>

#include "linux/glib_handles.h"

namespace platform::linux_backend {

namespace {

// GLib refuses a transport it does not know without trying anything else,
// and so does libdbus for this one, which it defines as "no bus".
constexpr const char* kNoBus = "disabled:";

}  // namespace

std::optional<std::string> session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        if (std::string_view(address) == kNoBus) return std::nullopt;
        return std::string(address);
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    const GText path(g_build_filename(runtime, "bus", nullptr));
    if (!g_file_test(path.get(), G_FILE_TEST_EXISTS)) return std::nullopt;
    const GText escaped(g_dbus_address_escape_value(path.get()));
    return std::string("unix:path=") + escaped.get();
}

std::string place_of(const std::string& address) {
    // Entries are separated by ';', their keys by ','; values are escaped,
    // so neither character appears inside one.
    std::string out;
    std::size_t start = 0;
    while (start <= address.size()) {
        std::size_t end = address.find(';', start);
        if (end == std::string::npos) end = address.size();
        const std::string entry = address.substr(start, end - start);
        const std::size_t colon = entry.find(':');
        std::string kept = colon == std::string::npos ? entry : entry.substr(0, colon + 1);
        if (colon != std::string::npos) {
            bool first = true;
            std::size_t at = colon + 1;
            while (at <= entry.size()) {
                std::size_t comma = entry.find(',', at);
                if (comma == std::string::npos) comma = entry.size();
                const std::string pair = entry.substr(at, comma - at);
                if (!pair.empty() && pair.rfind("guid=", 0) != 0) {
                    if (!first) kept += ',';
                    kept += pair;
                    first = false;
                }
                at = comma + 1;
            }
        }
        if (!entry.empty()) {
            if (!out.empty()) out += ';';
            out += kept;
        }
        start = end + 1;
    }
    return out;
}

void settle_bus_address() {
    const auto address = session_bus_address();
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address ? address->c_str() : kNoBus, TRUE);
}

BusHiddenFromChildren::BusHiddenFromChildren() : address_(session_bus_address()) {
    if (address_) g_setenv("DBUS_SESSION_BUS_ADDRESS", kNoBus, TRUE);
}

BusHiddenFromChildren::~BusHiddenFromChildren() {
    if (address_) g_setenv("DBUS_SESSION_BUS_ADDRESS", address_->c_str(), TRUE);
}

void survive_bus_close(GDBusConnection* bus) {
    if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
}

}  // namespace platform::linux_backend
