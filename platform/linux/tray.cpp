#include "linux/tray.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

#include "linux/glib_handles.h"
#include "linux/session_bus.h"
#include "linux/tray_backends.h"

namespace platform::linux_backend {

TrayMenuEntry TrayMenuEntry::item(std::string id, std::string label, bool enabled) {
    TrayMenuEntry e;
    e.kind = Kind::item;
    e.id = std::move(id);
    e.label = std::move(label);
    e.enabled = enabled;
    return e;
}

TrayMenuEntry TrayMenuEntry::check(std::string id, std::string label, bool checked, bool enabled) {
    // Reuses the plain item for id, label and enabled; the kind it set has to be overwritten
    // afterwards.
    TrayMenuEntry e = item(std::move(id), std::move(label), enabled);
    e.kind = Kind::check;
    e.checked = checked;
    return e;
}

TrayMenuEntry TrayMenuEntry::separator() {
    TrayMenuEntry e;
    e.kind = Kind::separator;
    return e;
}

TrayMenuEntry TrayMenuEntry::submenu(std::string label, std::vector<TrayMenuEntry> children) {
    TrayMenuEntry e;
    e.kind = Kind::submenu;
    e.label = std::move(label);
    e.children = std::move(children);
    return e;
}

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The check item `id` among `entries`, or null.
TrayMenuEntry* find_check(std::vector<TrayMenuEntry>& entries, const std::string& id) {
    // Depth first, in menu order, so with duplicate ids the first check item wins. Plain items
    // with the same id are passed over. The pointer refers into the vector and holds only until
    // that vector changes.
    for (auto& entry : entries) {
        if (entry.kind == TrayMenuEntry::Kind::check && entry.id == id) return &entry;
        if (entry.kind == TrayMenuEntry::Kind::submenu) {
            if (auto* found = find_check(entry.children, id)) return found;
        }
    }
    return nullptr;
}

// Stands in for the icon while the session bus is asked whether a status-notifier watcher is
// there, then hands everything to the backend that fits. Asking never blocks the main loop: a
// slow or silent bus must not hold up the windows.
class ChoosingTray final : public Tray {
public:
    explicit ChoosingTray(TrayOptions options) : options_(std::move(options)) {}

    ~ChoosingTray() override {
        if (pending_ != nullptr) {
            // The bus may still answer; the answer then finds no tray.
            pending_->tray = nullptr;
            // Cancelling does not drop the callback: on_bus still runs later and frees the
            // request, so it must not be deleted here.
            g_cancellable_cancel(pending_->cancellable.get());
        }
        stop_asking();
    }

    void start() {
        // The request is owned by the bus callback, which on_bus turns back into a unique_ptr.
        // pending_ only borrows it, and is non-null just while an answer is outstanding.
        pending_ = new Pending{this, GRef<GCancellable>(g_cancellable_new())};
        g_bus_get(G_BUS_TYPE_SESSION, pending_->cancellable.get(), &ChoosingTray::on_bus, pending_);
        timeout_.reset(g_timeout_add(kTrayChoiceTimeoutMs, &ChoosingTray::on_timeout, this));
    }

    Result<> set_checked(const std::string& id, bool checked) override {
        auto* entry = find_check(options_.menu, id);
        if (chosen_) {
            auto set = chosen_->set_checked(id, checked);
            if (set && entry != nullptr) entry->checked = checked;
            return set;
        }
        // Kept for the backend still to come: it starts with this mark.
        if (entry == nullptr) {
            return make_error(ErrorCode::NotFound,
                              "tray icon \"" + options_.id + "\" has no check item \"" + id + "\"");
        }
        entry->checked = checked;
        return {};
    }

private:
    // Outlives the tray when the bus answers after it is gone.
    struct Pending {
        // Null once the tray has been destroyed.
        ChoosingTray* tray;
        GRef<GCancellable> cancellable;
    };

    static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GRef<GDBusConnection> bus(g_bus_get_finish(result, nullptr));
        ChoosingTray* self = pending->tray;
        if (self == nullptr) return;
        self->pending_ = nullptr;
        if (self->decided_) return;
        if (!bus) {
            self->choose(TrayBackend::xembed);
            return;
        }
        survive_bus_close(bus.get());
        self->bus_ = std::move(bus);
        // The first answer of the watch tells whether the watcher's name has an owner now.
        self->watch_.reset(g_bus_watch_name_on_connection(
            self->bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            &ChoosingTray::on_watcher_appeared, &ChoosingTray::on_watcher_vanished, self, nullptr));
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<ChoosingTray*>(data)->choose(TrayBackend::status_notifier);
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<ChoosingTray*>(data)->choose(TrayBackend::xembed);
    }

    static gboolean on_timeout(gpointer data) {
        auto* self = static_cast<ChoosingTray*>(data);
        (void)self->timeout_.release();  // it ends here
        self->choose(TrayBackend::xembed);
        return G_SOURCE_REMOVE;
    }

    // Leaves an unanswered bus request running; on_bus copes with that through decided_ or the
    // null tray pointer.
    void stop_asking() {
        watch_.reset();
        timeout_.reset();
    }

    void choose(TrayBackend backend) {
        if (decided_) return;
        decided_ = true;
        stop_asking();
        auto made = backend == TrayBackend::status_notifier
                        ? create_status_notifier_tray(options_, bus_.get())
                        : create_xembed_tray(options_);
        if (!made && backend == TrayBackend::status_notifier) {
            g_warning("%s; trying an XEmbed icon", made.error().message.c_str());
            made = create_xembed_tray(options_);
        }
        if (!made) {
            if (options_.on_started) options_.on_started(made.error());
            return;
        }
        chosen_ = std::move(made).value();
        if (backend == TrayBackend::status_notifier) {
            closed_ = connect(bus_.get(), "closed", &ChoosingTray::on_bus_closed, this);
        }
        if (options_.on_started) options_.on_started({});
    }

    // The item lived on the bus: without it the icon is put up as when no
    // watcher answered, with the menu's marks as they are now.
    static void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
        auto* self = static_cast<ChoosingTray*>(data);
        self->closed_.reset();
        self->chosen_.reset();
        self->bus_.reset();
        auto made = create_xembed_tray(self->options_);
        if (!made) {
            g_warning("%s", made.error().message.c_str());
            return;
        }
        self->chosen_ = std::move(made).value();
    }

    TrayOptions options_;
    std::unique_ptr<Tray> chosen_;
    bool decided_ = false;
    Pending* pending_ = nullptr;
    GRef<GDBusConnection> bus_;
    BusWatch watch_;
    SourceId timeout_;
    Connection closed_;  // bus_'s "closed", while the item is on it
};

// Only for a backend asked for by name: the automatic choice never waits for the bus.
Result<std::unique_ptr<Tray>> status_notifier_on_session_bus(TrayOptions options) {
    GErrorPtr error;
    const GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    survive_bus_close(bus.get());
    if (!bus) {
        return make_error(
            ErrorCode::Unavailable,
            "tray icon \"" + options.id +
                "\": no session bus for a status-notifier item: " + message_of(error));
    }
    return create_status_notifier_tray(std::move(options), bus.get());
}

}  // namespace

Result<std::unique_ptr<Tray>> create_tray(TrayOptions options, TrayBackend backend) {
    const auto& image = options.image;
    // The sign tests come first, because a negative size would turn huge in the cast. Multiplying
    // as size_t keeps large dimensions from overflowing int. A 16x16 image, for example, needs
    // exactly 1024 bytes.
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
        return make_error(ErrorCode::InvalidArguments,
                          "tray icon \"" + options.id + "\": the image is not " +
                              std::to_string(image.width) + "x" + std::to_string(image.height) +
                              " RGBA pixels");
    }
    if (backend == TrayBackend::automatic) {
        auto tray = std::make_unique<ChoosingTray>(std::move(options));
        // Answers arrive through the main loop, so on_started runs only after the caller has the
        // tray in hand.
        tray->start();
        return std::unique_ptr<Tray>(std::move(tray));
    }
    // Copied first, since options is moved into the backend below.
    auto on_started = options.on_started;
    auto made = backend == TrayBackend::status_notifier
                    ? status_notifier_on_session_bus(std::move(options))
                    : create_xembed_tray(std::move(options));
    // A failure goes back through the return value alone, without the callback.
    if (made && on_started) on_started({});
    return made;
}

}  // namespace platform::linux_backend
