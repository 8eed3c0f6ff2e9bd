#pragma once

// One instance per user session on the session bus: the instance owns a
// well-known name and answers org.freedesktop.Application's Activate on an
// object of its own; a later launch finds the name taken and calls Activate
// on its owner instead.

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/single_instance.h"
#include "linux/glib_handles.h"
#include "platform/result.h"

namespace platform::linux_backend {

// A well-known name this connection owns; released with it.
struct OwnedNameHandle {
    GDBusConnection* connection = nullptr;
    std::string name;
    bool operator==(const OwnedNameHandle&) const = default;
};
struct OwnedNameTraits {
    using Handle = OwnedNameHandle;
    static Handle null() { return {}; }
    static void release(Handle handle) noexcept;
};
using OwnedName = UniqueHandle<OwnedNameTraits>;

class SessionBusInstance {
public:
    // Called on the UI thread (the default main context) for each later
    // launch, with its activation token (empty: none).
    using Activated = std::function<void(std::string token)>;

    // Starts the claim at once on a thread of its own: connecting to the bus
    // and asking for the name take a few round trips that need no display.
    // `token` is this launch's activation token, handed to the instance that
    // has the name when it is not ours.
    SessionBusInstance(InstanceNames names, std::string token, Activated activated);
    ~SessionBusInstance();
    SessionBusInstance(const SessionBusInstance&) = delete;
    SessionBusInstance& operator=(const SessionBusInstance&) = delete;

    // Waits for the claim; the same answer every time. A bus that does not
    // answer within a few seconds counts as none.
    InstanceClaim outcome();
    // The outcome if the claim has already ended; never waits.
    std::optional<InstanceClaim> settled();

private:
    void claim();
    void claim_on_bus();
    Result<InstanceClaim> try_claim();
    static void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                               const gchar* interface, const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer self);

    const InstanceNames names_;
    const std::string token_;
    const Activated activated_;
    // Written by the claim's thread, read once it has been joined.
    InstanceClaim claim_ = InstanceClaim::Alone;
    // Ends the claim's calls when the bus takes too long.
    const GRef<GCancellable> cancellable_{g_cancellable_new()};
    std::mutex mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
    GRef<GDBusConnection> bus_;
    Export export_;
    OwnedName name_;
    std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace platform::linux_backend
