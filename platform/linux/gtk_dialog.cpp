// The dialog facility's folder picker.

#include "linux/gtk_backend.h"

namespace platform::linux_backend {

namespace {

// The folder chosen last in this run; UI thread only. Left to itself the
// chooser opens on its recent files, where a typed path goes nowhere and
// Open stays greyed out, so it always starts in a real folder.
std::string& last_folder() {
    static std::string folder;
    return folder;
}

struct PickRequest {
    GRef<GtkFileChooserNative> dialog;
    std::function<void(std::optional<std::string>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PickRequest> request(static_cast<PickRequest*>(data));
    std::optional<std::string> folder;
    // Anything but an accept (Escape, closing the dialog) is a cancel.
    if (response == GTK_RESPONSE_ACCEPT) {
        if (const GText path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))); path) {
            folder = path.get();
            last_folder() = path.get();
        }
    }
    request->done(std::move(folder));
    // The request's reference goes last; the dialog outlives this handler.
    g_signal_handlers_disconnect_by_data(dialog, data);
}

GtkFileChooserNative* new_folder_dialog() {
    return gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                       nullptr, nullptr);
}

}  // namespace

// Building a chooser costs the UI thread 20-40 ms, and the first one in a
// process about 130 ms more (themes, icons, places). Built while nothing else
// waits, it is not added to the time between Ctrl+O and the dialog, nor to a
// burst of page messages that the UI thread is busy with at that moment. Each
// request takes the spare and shows it once; a new spare follows.
void GtkBackend::prepare_folder_dialog() {
    expect_ui_thread("prepare_folder_dialog");
    if (spare_dialog_ || spare_source_) return;
    spare_source_.reset(g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkBackend*>(data);
            (void)self->spare_source_.release();  // it ends here
            self->spare_dialog_.reset(new_folder_dialog());
            return G_SOURCE_REMOVE;
        },
        this, nullptr));
}

void GtkBackend::show_folder_dialog(std::function<void(std::optional<std::string>)> done) {
    expect_ui_thread("show_folder_dialog");
    auto request = std::make_unique<PickRequest>();
    request->dialog =
        spare_dialog_ ? std::move(spare_dialog_) : GRef<GtkFileChooserNative>(new_folder_dialog());
    request->done = std::move(done);
    GtkFileChooserNative* dialog = request->dialog.get();
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // A folder removed since it was chosen falls back to home.
    if (last_folder().empty() ||
        !gtk_file_chooser_set_current_folder(chooser, last_folder().c_str()))
        gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), request.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    prepare_folder_dialog();
}

}  // namespace platform::linux_backend
