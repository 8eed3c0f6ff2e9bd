#include "linux/bus_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "linux/session_bus.h"
#include "platform/startup_trace.h"

namespace platform::linux_backend {

namespace {

constexpr const char* kInterface = "org.freedesktop.Application";
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

// RequestName's flag and answers, as the bus defines them.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
constexpr guint32 kExists = 3;

// The instance that had the name may be on its way out as this launch asks
// it to show itself; then the name is free again, and asked for anew.
constexpr int kAttempts = 3;
// A bus that takes longer than this to let this launch claim the name does
// not hold up its start further: the launch runs on its own.
// The time counts from when start-up wants the answer, and also bounds how
// long a later launch waits for a running instance that does not answer.
constexpr auto kClaimWait = std::chrono::seconds(5);
// Launchers' tokens are short; a longer one is not one.
constexpr std::size_t kMaxToken = 1024;
// While the bus is gone, how often its address is tried again: a bus that
// comes back (a session bus restarted) has the name again within this
// long, and a try costs one failed connect on a worker thread of GLib's.
constexpr guint kPollSeconds = 3;
constexpr const char* kLockFile = "instance.lock";

GVariantRef call_bus(GDBusConnection* bus, const char* method, GVariant* parameters,
                     const char* reply_type, GCancellable* cancellable, GErrorPtr& error) {
    return GVariantRef(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        error.out()));
}

bool name_has_owner(GDBusConnection* bus, const std::string& name, GCancellable* cancellable) {
    GErrorPtr error;
    const GVariantRef reply = call_bus(bus, "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                       "(b)", cancellable, error);
    gboolean owned = TRUE;  // unknown: as if it had one
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

std::string token_of(GVariant* platform_data) {
    for (const char* key : {"activation-token", "desktop-startup-id"}) {
        const char* token = nullptr;
        if (g_variant_lookup(platform_data, key, "&s", &token) && token && *token &&
            std::string_view(token).size() <= kMaxToken)
            return token;
    }
    return {};
}

}  // namespace

void OwnedNameTraits::release(Handle handle) noexcept {
    // Not waited for: the name goes with the connection at exit anyway, and
    // the release is sent before the connection closes.
    g_dbus_connection_call(handle.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", handle.name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(handle.connection, nullptr, nullptr);
    g_object_unref(handle.connection);
}

Result<DataLock> lock_folder(const std::string& folder, Fd& held) {
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
        return make_error(ErrorCode::Io, "cannot make " + folder + ": " + std::strerror(errno));
    const GText path(g_build_filename(folder.c_str(), kLockFile, nullptr));
    // Not inherited: a web process that outlives this one must not keep
    // the next launch out.
    Fd fd(::open(path.get(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        return make_error(ErrorCode::Io,
                          std::string("cannot open ") + path.get() + ": " + std::strerror(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return DataLock::Taken;
        return make_error(ErrorCode::Io,
                          std::string("cannot lock ") + path.get() + ": " + std::strerror(errno));
    }
    held = std::move(fd);
    return DataLock::Held;
}

// A connection or a name request made on the UI thread, while the instance
// waits for the bus to come back. Outlives the instance when the answer comes
// after it has gone: the answer then finds no instance.
struct SessionBusInstance::Attempt {
    SessionBusInstance* self;
    GRef<GCancellable> cancellable{g_cancellable_new()};
    GRef<GDBusConnection> bus;
};

SessionBusInstance::SessionBusInstance(InstanceNames names, std::string token, Activated activated)
    : names_(std::move(names)),
      token_(std::move(token)),
      activated_(std::move(activated)),
      address_([] {
          auto address = session_bus_address();
          return address ? std::optional(place_of(*address)) : std::nullopt;
      }()),
      thread_([this] { claim(); }) {}

SessionBusInstance::~SessionBusInstance() {
    if (thread_.joinable()) thread_.join();
    if (attempt_) {
        attempt_->self = nullptr;
        g_cancellable_cancel(attempt_->cancellable.get());
    }
}

InstanceClaim SessionBusInstance::outcome() {
    if (thread_.joinable()) {
        std::unique_lock lock(mutex_);
        if (!finished_cv_.wait_for(lock, kClaimWait, [this] { return finished_; }))
            g_cancellable_cancel(cancellable_.get());
        lock.unlock();
        thread_.join();
        keep_claim();
    }
    return claim_;
}

void SessionBusInstance::keep_claim() {
    if (kept_) return;
    kept_ = true;
    // A launch that found the instance elsewhere ends now.
    if (claim_ == InstanceClaim::Elsewhere) return;
    if (claim_ == InstanceClaim::Ours && bus_ && !g_dbus_connection_is_closed(bus_.get())) {
        keep_on(bus_.get());
        return;
    }
    // No bus answered: this launch is the instance all the same (start-up
    // decides that), and takes the name once a bus is there.
    export_.reset();
    name_.reset();
    bus_.reset();
    start_polling();
}

void SessionBusInstance::keep_on(GDBusConnection* bus) {
    // "closed" comes in the context the connection was made in: the claim's
    // thread had none of its own, the UI thread's loop made the others.
    closed_ = connect(bus, "closed", &SessionBusInstance::on_closed, this);
}

void SessionBusInstance::on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* self = static_cast<SessionBusInstance*>(data);
    // The name went with the bus; the handles only give back what is left.
    self->closed_.reset();
    self->export_.reset();
    self->name_.reset();
    self->bus_.reset();
    self->start_polling();
}

void SessionBusInstance::start_polling() {
    if (!address_ || poll_) return;
    poll_.reset(g_timeout_add_seconds(kPollSeconds, &SessionBusInstance::on_poll, this));
}

gboolean SessionBusInstance::on_poll(gpointer data) {
    auto* self = static_cast<SessionBusInstance*>(data);
    if (self->attempt_) return G_SOURCE_CONTINUE;
    self->attempt_ = new Attempt{self};
    g_dbus_connection_new_for_address(
        self->address_->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, self->attempt_->cancellable.get(), &SessionBusInstance::on_connected,
        self->attempt_);
    return G_SOURCE_CONTINUE;
}

void SessionBusInstance::on_connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* attempt = static_cast<Attempt*>(data);
    GErrorPtr error;
    attempt->bus.reset(g_dbus_connection_new_for_address_finish(result, error.out()));
    SessionBusInstance* self = attempt->self;
    if (!self || !attempt->bus) {
        // Still gone: the next poll tries again.
        if (self) self->attempt_ = nullptr;
        delete attempt;
        return;
    }
    survive_bus_close(attempt->bus.get());
    if (auto exported = self->export_object(attempt->bus.get()); !exported) {
        std::fprintf(stderr, "cannot answer later launches on the session bus again: %s\n",
                     exported.error().message.c_str());
        self->attempt_ = nullptr;
        delete attempt;
        return;
    }
    g_dbus_connection_call(attempt->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", self->names_.bus_name.c_str(), kDoNotQueue),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                           attempt->cancellable.get(), &SessionBusInstance::on_requested, attempt);
}

void SessionBusInstance::on_requested(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(data));
    GErrorPtr error;
    const GVariantRef reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    SessionBusInstance* self = attempt->self;
    if (!self) return;
    self->attempt_ = nullptr;
    guint32 answer = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &answer);
    if (answer != kPrimaryOwner && answer != kAlreadyOwner) {
        // Someone else has it (or the bus went again): polled for anew.
        self->export_.reset();
        return;
    }
    self->bus_ = std::move(attempt->bus);
    self->name_.reset(OwnedNameHandle{static_cast<GDBusConnection*>(g_object_ref(self->bus_.get())),
                                      self->names_.bus_name});
    self->poll_.reset();
    self->keep_on(self->bus_.get());
}

Result<> SessionBusInstance::export_object(GDBusConnection* bus) {
    static const GDBusNodeInfoRef node(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
    static const GDBusInterfaceVTable vtable{
        &SessionBusInstance::on_method_call, nullptr, nullptr, {}};
    GErrorPtr error;
    const guint id = g_dbus_connection_register_object(bus, names_.object_path.c_str(),
                                                       node.get()->interfaces[0], &vtable, this,
                                                       nullptr, error.out());
    if (!id) return make_error(ErrorCode::Io, message_of(error));
    export_.reset(ExportHandle{static_cast<GDBusConnection*>(g_object_ref(bus)), id});
    return {};
}

void SessionBusInstance::wait_connected() {
    std::unique_lock lock(mutex_);
    // A bus that does not let this launch connect in that long would not
    // answer the claim either: outcome() need not wait for it again.
    if (!finished_cv_.wait_for(lock, kClaimWait, [this] { return connected_ || finished_; }))
        g_cancellable_cancel(cancellable_.get());
}

std::optional<InstanceClaim> SessionBusInstance::settled() {
    std::lock_guard lock(mutex_);
    if (!finished_) return std::nullopt;
    return claim_;
}

void SessionBusInstance::claim() {
    if (address_) claim_on_bus();
    std::lock_guard lock(mutex_);
    finished_ = true;
    finished_cv_.notify_all();
}

void SessionBusInstance::claim_on_bus() {
    auto claimed = try_claim();
    if (!claimed) {
        // Not fatal: the program runs as it would without a bus. The object
        // stays: a request for the name that was cut short may still have
        // made it ours.
        std::fprintf(stderr, "cannot tell whether Kestrova runs already: %s\n",
                     claimed.error().message.c_str());
        return;
    }
    claim_ = *claimed;
    startup_trace::mark("instance claim answered");
}

Result<InstanceClaim> SessionBusInstance::try_claim() {
    GErrorPtr error;
    GCancellable* const cancellable = cancellable_.get();
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, error.out()));
    // The connection is GLib's shared one, which the tray and notifications
    // use too: from here on the bus going away no longer ends the process.
    survive_bus_close(bus_.get());
    {
        std::lock_guard lock(mutex_);
        connected_ = true;
        finished_cv_.notify_all();
    }
    if (!bus_) return make_error(ErrorCode::Unavailable, message_of(error));
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Exported before the name is ours: a later launch that sees the name
        // taken finds the object there. Calls are dispatched on the default
        // main context (this thread has none of its own), the UI thread's.
        if (!export_) {
            if (auto exported = export_object(bus_.get()); !exported) return exported.error();
        }
        const GVariantRef reply = call_bus(
            bus_.get(), "RequestName", g_variant_new("(su)", names_.bus_name.c_str(), kDoNotQueue),
            "(u)", cancellable, error);
        if (!reply) return make_error(ErrorCode::Io, message_of(error));
        guint32 answer = 0;
        g_variant_get(reply.get(), "(u)", &answer);
        if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
            name_.reset(OwnedNameHandle{static_cast<GDBusConnection*>(g_object_ref(bus_.get())),
                                        names_.bus_name});
            return InstanceClaim::Ours;
        }
        if (answer != kExists)
            return make_error(ErrorCode::Failed, "the bus answered " + std::to_string(answer) +
                                                     " for " + names_.bus_name);
        export_.reset();

        GVariantBuilder data;
        g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
        if (!token_.empty()) {
            g_variant_builder_add(&data, "{sv}", "activation-token",
                                  g_variant_new_string(token_.c_str()));
            g_variant_builder_add(&data, "{sv}", "desktop-startup-id",
                                  g_variant_new_string(token_.c_str()));
        }
        GErrorPtr activate_error;
        const GVariantRef activated(g_dbus_connection_call_sync(
            bus_.get(), names_.bus_name.c_str(), names_.object_path.c_str(), kInterface, "Activate",
            g_variant_new("(a{sv})", &data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
            cancellable, activate_error.out()));
        if (activated) return InstanceClaim::Elsewhere;
        if (name_has_owner(bus_.get(), names_.bus_name, cancellable)) {
            // It runs and did not answer: a second instance beside it would
            // still be one too many.
            std::fprintf(stderr, "Kestrova runs already but did not come to the front: %s\n",
                         message_of(activate_error).c_str());
            return InstanceClaim::Elsewhere;
        }
    }
    return make_error(ErrorCode::Failed, "the name " + names_.bus_name + " kept changing hands");
}

void SessionBusInstance::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* method, GVariant* parameters,
                                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SessionBusInstance*>(data);
    if (std::string_view(method) != "Activate") {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no method %s", method);
        return;
    }
    GVariantRef platform_data(g_variant_get_child_value(parameters, 0));
    const std::string token = token_of(platform_data.get());
    // Answered first: the later launch ends as soon as it hears back.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->activated_) self->activated_(token);
}

}  // namespace platform::linux_backend
