#pragma once

// One instance per user session on the session bus: the instance owns a
// well-known name and answers org.freedesktop.Application's Activate on an
// object of its own; a later launch finds the name taken and calls Activate
// on its owner instead. The instance also holds a lock on its data folder,
// which keeps a second one out where there is no bus.

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/single_instance.h"
#include "linux/glib_handles.h"
#include "linux/unique_fd.h"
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

// An exclusive lock on a file in `folder` (made if missing), held by `held`
// for as long as it stays open. The kernel lets it go with the process
// however that ends, so a lock of an instance that died is simply free.
Result<DataLock> lock_folder(const std::string& folder, Fd& held);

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
    // Waits, at most as long as outcome() would, until the claim has made
    // its connection to the bus or given up on one.
    void wait_connected();

private:
    struct Attempt;
    void claim();
    void claim_on_bus();
    Result<InstanceClaim> try_claim();
    // UI thread, once the claim has ended: the instance keeps its name
    // across the bus going away and coming back at the same address.
    void keep_claim();
    void keep_on(GDBusConnection* bus);
    static void on_closed(GDBusConnection* bus, gboolean vanished, GError* error, gpointer self);
    void start_polling();
    static gboolean on_poll(gpointer self);
    static void on_connected(GObject* source, GAsyncResult* result, gpointer attempt);
    static void on_requested(GObject* source, GAsyncResult* result, gpointer attempt);
    Result<> export_object(GDBusConnection* bus);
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
    bool connected_ = false;  // the claim has its connection, or has none
    // The address asked at the start; the one polled for when the bus goes.
    const std::optional<std::string> address_;
    // Written by the claim's thread until it has been joined, then the UI
    // thread's.
    GRef<GDBusConnection> bus_;
    Export export_;
    OwnedName name_;
    bool kept_ = false;           // keep_claim() ran
    Connection closed_;           // bus_'s "closed"
    SourceId poll_;               // while the name is not ours and there is an address
    Attempt* attempt_ = nullptr;  // a connection or request under way
    std::thread thread_;          // last: it starts once everything above exists
};

}  // namespace platform::linux_backend
