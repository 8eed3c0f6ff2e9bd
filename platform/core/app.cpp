// The public handles forward to the runtime; nothing here is backend-specific.

#include "core/runtime.h"

namespace platform {

// A window is addressed by its label on each call, so this object can outlast the window it names;
// the call's result then has to be checked.
Result<> Window::eval(std::string script) const {
    return runtime_->eval(label_, std::move(script));
}
Result<> Window::show() const { return runtime_->window_op(label_, WindowAction::Show); }
Result<> Window::hide() const { return runtime_->window_op(label_, WindowAction::Hide); }
Result<> Window::unminimize() const {
    return runtime_->window_op(label_, WindowAction::Unminimize);
}
Result<> Window::set_focus() const { return runtime_->window_op(label_, WindowAction::Focus); }
Result<bool> Window::is_visible() const {
    // The window state is a backend primitive that belongs to the UI thread, so the thread is
    // checked before it is read.
    runtime_->expect_ui_thread("Window::is_visible");
    auto state = runtime_->window_state(label_);
    if (!state) return state.error();
    // A minimised window still counts as visible here.
    return state->visible;
}
void Window::on_window_event(std::function<void(WindowEvent&)> handler) const {
    runtime_->add_window_listener(label_, std::move(handler));
}
void Window::on_window_event(std::function<void(const AppHandle&, WindowEvent&)> handler) const {
    // The runtime keeps this listener, so a strong pointer captured in it would let the runtime
    // hold itself alive. The weak one breaks that cycle.
    std::weak_ptr<Runtime> weak = runtime_;
    runtime_->add_window_listener(label_, [weak, handler = std::move(handler)](WindowEvent& event) {
        // The handle made from the locked pointer lives until the handler returns, so the runtime
        // cannot go away in the middle of it. Once the runtime is gone, the handler is skipped.
        if (auto runtime = weak.lock()) handler(AppHandle(std::move(runtime)), event);
    });
}

const AppConfig& AppHandle::config() const { return runtime_->config(); }

// Gives nothing for an unknown label. The check holds only for this moment: the window may close
// while the caller still has the result. The label is copied, so the caller's view need not live
// on.
std::optional<Window> AppHandle::window(std::string_view label) const {
    if (!runtime_->has_window(label)) return std::nullopt;
    return Window(runtime_, std::string(label));
}

Result<> AppHandle::emit(std::string_view event, const Json& payload) const {
    return runtime_->emit(event, payload);
}

Result<> AppHandle::post_message(std::string_view window, const Json& message,
                                 std::string_view target_origin, std::string_view event) const {
    // One message takes the batch path as a span of length 1 over the caller's own object, without
    // a copy; the span is good only while that object lives.
    return runtime_->post_messages(window, std::span(&message, 1), target_origin, event);
}

Result<> AppHandle::post_message_texts(std::string_view window, std::vector<std::string> texts,
                                       std::string_view target_origin,
                                       std::string_view event) const {
    return runtime_->post_message_texts(window, std::move(texts), target_origin, event);
}

Result<> AppHandle::post_messages(std::string_view window, std::span<const Json> messages,
                                  std::string_view target_origin, std::string_view event) const {
    return runtime_->post_messages(window, messages, target_origin, event);
}

// The id returned here is what unlisten() needs; both go to the same page lane, which is where the
// listener is registered.
std::uint64_t AppHandle::listen(std::string event, EventListener listener) const {
    return runtime_->page_lane().listen(std::move(event), std::move(listener));
}

void AppHandle::unlisten(std::uint64_t id) const { runtime_->page_lane().unlisten(id); }

void AppHandle::exit(int code) const { runtime_->exit(code); }

void AppHandle::on_loop_end(std::function<void()> work) const {
    runtime_->add_loop_end_work(std::move(work));
}

Result<std::optional<Menu>> AppHandle::set_app_menu(Menu menu) const {
    return runtime_->set_app_menu(std::move(menu));
}

void AppHandle::on_menu_event(MenuListener listener) const {
    runtime_->add_menu_listener(std::move(listener));
}

// Hands out a reference into the runtime's configuration, so it must not be used after the runtime
// is gone; copy the icon to keep it longer.
const std::optional<RgbaIcon>& AppHandle::default_window_icon() const {
    return runtime_->config().default_icon;
}

Result<> AppHandle::create_tray_icon(TrayIconOptions options) const {
    return runtime_->create_tray(std::move(options));
}

Result<> AppHandle::set_tray_item_checked(std::string_view tray_id, std::string_view item_id,
                                          bool checked) const {
    return runtime_->set_tray_checked(tray_id, item_id, checked);
}

Result<bool> AppHandle::login_item_enabled() const {
    // The lookup can fail, and its error is returned before the service is touched. The name
    // passed along tells the runtime which public call asked; the two methods below follow the
    // same pattern.
    auto items = runtime_->login_item_service("AppHandle::login_item_enabled");
    if (!items) return items.error();
    return (*items)->is_enabled();
}

Result<> AppHandle::register_login_item() const {
    auto items = runtime_->login_item_service("AppHandle::register_login_item");
    if (!items) return items.error();
    return (*items)->enable();
}

Result<> AppHandle::unregister_login_item() const {
    auto items = runtime_->login_item_service("AppHandle::unregister_login_item");
    if (!items) return items.error();
    return (*items)->disable();
}

// The result has two layers: an error, or a success whose optional is empty when no folder was
// chosen. Callers must test both, as run_open_folder does.
Result<std::optional<std::string>> AppHandle::pick_folder() const {
    return runtime_->pick_folder();
}

int App::run() { return runtime_->run(); }

// Services add up in the order of the calls, whereas commands() and setup() each replace what an
// earlier call set.
Builder& Builder::service(ServiceRegistration service) {
    services_.push_back(std::move(service));
    return *this;
}

Builder& Builder::commands(CommandTable table) {
    commands_ = std::move(table);
    return *this;
}

Builder& Builder::setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
}

}  // namespace platform
