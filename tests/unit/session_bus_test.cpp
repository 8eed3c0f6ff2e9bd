// Where the session bus was, told apart from which bus was there: a bus that
// comes back at the same place has another identity, and the program looks
// for it by the place alone.

#include "linux/session_bus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::linux_backend::place_of;

TEST(SessionBusTest, ThePlaceOfAnAddressKeepsEverythingButTheBusIdentity) {
    const struct {
        std::string address;
        std::string place;
    } cases[] = {
        {"unix:path=/run/user/1000/bus", "unix:path=/run/user/1000/bus"},
        {"unix:path=/tmp/b,guid=0123abcd", "unix:path=/tmp/b"},
        {"unix:guid=0123abcd,path=/tmp/b", "unix:path=/tmp/b"},
        {"unix:abstract=/tmp/dbus-x,guid=1;tcp:host=localhost,port=4,guid=2",
         "unix:abstract=/tmp/dbus-x;tcp:host=localhost,port=4"},
        // Escaped values keep their escapes; a key that only ends in "guid" stays.
        {"unix:path=/tmp/a%2cguid=b,noguid=1", "unix:path=/tmp/a%2cguid=b,noguid=1"},
        {"unix:guid=1", "unix:"},
    };
    for (const auto& c : cases) EXPECT_EQ(place_of(c.address), c.place) << c.address;
}

}  // namespace
