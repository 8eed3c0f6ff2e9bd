#pragma once

// One instance per user session: the names a backend claims it under, made
// from the application identifier. The claim, and hearing later launches,
// are the backend's (backend.h); what the running instance does when a later
// launch asks for it is core's (Runtime::activation_requested).

#include <string>
#include <string_view>

namespace platform {

struct InstanceNames {
    // A well-known session-bus name: the identifier itself when it is one.
    std::string bus_name;
    // The object the running instance answers on, named after bus_name.
    std::string object_path;
    // A kernel object in the user's session namespace ("Local\...").
    std::string mutex_name;
};

enum class InstanceClaim {
    Ours,       // this launch is the session's instance; later ones reach it
    Elsewhere,  // another instance runs and was asked to show itself
    Alone,      // no way to tell (no session bus): this launch runs on its own
};

// `scope` keeps programs apart that share one session but must not see each
// other (test runs side by side); empty for the program as users run it.
InstanceNames instance_names(std::string_view identifier, std::string_view scope = {});

std::string instance_bus_name(std::string_view identifier);
std::string instance_object_path(std::string_view bus_name);
std::string instance_mutex_name(std::string_view identifier, std::string_view scope);

}  // namespace platform
