// The dialog facility's folder picker, shown on the UI thread for a worker
// that waits for the answer.

#include <future>

#include "gtk/gtk_runtime.h"

namespace platform::gtk {

namespace {

struct PickRequest {
    std::promise<std::optional<std::string>> answer;
};

// The folder chosen last in this run; UI thread only. Left to itself the
// chooser opens on its recent files, where a typed path goes nowhere and
// Open stays greyed out, so it always starts in a real folder.
std::string& last_folder() {
    static std::string folder;
    return folder;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<PickRequest*>(data);
    std::optional<std::string> folder;
    // Anything but an accept (Escape, closing the dialog) is a cancel.
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            folder = path;
            last_folder() = path;
            g_free(path);
        }
    }
    request->answer.set_value(std::move(folder));
    delete request;
    g_object_unref(dialog);
}

}  // namespace

Result<std::optional<std::string>> GtkRuntime::pick_folder() {
    if (on_ui_thread()) return make_error("the folder picker blocks: call it from a worker thread");
    auto* request = new PickRequest;
    auto answer = request->answer.get_future();
    run_on_ui([request] {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        // A folder removed since it was chosen falls back to home.
        if (last_folder().empty() ||
            !gtk_file_chooser_set_current_folder(chooser, last_folder().c_str()))
            gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return answer.get();
}

}  // namespace platform::gtk
