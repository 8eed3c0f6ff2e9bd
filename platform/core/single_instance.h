#pragma once

// One instance per user session: the names a backend claims it under, made
// from the application identifier. The claim, and hearing later launches,
// are the backend's (backend.h); what the running instance does when a later
// launch asks for it is core's (Runtime::activation_requested).

#include <optional>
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
    Alone,      // no way to tell (no session bus)
};

// The lock on the program's own data folder, held for the whole run: the
// pages' stored data has one writer even where no bus tells instances
// apart, or after the bus the instance claimed its name on went away.
enum class DataLock {
    Held,         // this launch holds it
    Taken,        // another instance holds it
    Unavailable,  // it cannot be taken (the folder cannot be made or opened)
};

enum class InstanceStart {
    Run,          // this launch is the session's instance
    Leave,        // another instance was asked to show itself: end quietly
    AlreadyRuns,  // another instance holds the data: say so and end
};

// What start-up does with the claim's answer and the lock.
InstanceStart instance_start(InstanceClaim claim, DataLock lock);
// Before the claim has answered: whether this launch will end at start-up
// whatever the answer (nothing it makes would be used).
bool instance_leaves(std::optional<InstanceClaim> claim, DataLock lock);
// The one line a launch that leaves for AlreadyRuns writes to standard error.
std::string already_runs_message(std::string_view product_name);

// `scope` keeps programs apart that share one session but must not see each
// other (test runs side by side); empty for the program as users run it.
InstanceNames instance_names(std::string_view identifier, std::string_view scope = {});

std::string instance_bus_name(std::string_view identifier);
std::string instance_object_path(std::string_view bus_name);
std::string instance_mutex_name(std::string_view identifier, std::string_view scope);

}  // namespace platform
