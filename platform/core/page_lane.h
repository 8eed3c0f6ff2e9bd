#pragma once

// The page lane: application events and page messages on their way to the
// pages and to native listeners. Any thread queues; the UI thread hands what
// is queued to the web views, joined into one evaluation per window and run
// of messages, for a time budget per dispatch, and holds back while the web
// processes have too much unanswered. A burst of a hundred thousand messages
// therefore costs a few evaluations, not a task each, and never stands
// between the user and a dialog.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/hand_over.h"
#include "platform/platform.h"

namespace platform {

class PageLane {
public:
    // Any thread: have flush() called on the UI thread soon.
    using Wake = std::function<void()>;
    // UI thread: evaluates a delivery script in the window's bridge world and
    // calls answered(messages) once the web view is done with it.
    using Deliver = std::function<Result<>(std::string_view label, const std::string& script,
                                           std::size_t messages)>;

    PageLane(std::thread::id ui_thread, Wake wake, Deliver deliver);

    // ---- any thread ----

    // Native listeners of application event `event`.
    std::uint64_t listen(std::string event, EventListener listener);
    // A page's listener: deliveries reach only a top document of `origin` in
    // `window`.
    std::uint64_t add_script_listener(std::string window, std::string origin, std::string event);
    void unlisten(std::uint64_t id);
    void remove_script_listener(std::string_view window, std::uint64_t id);
    // The window's document went away, and its script listeners with it.
    void forget_window(std::string_view window);
    // Drops what is queued for the window and not yet handed to its web view:
    // the document it was meant for is gone, and messages are never replayed
    // to another one.
    void drop_queued(std::string_view window);

    // An application event, to every listener (of `only_window`, when set:
    // native listeners then get nothing).
    Result<> emit(std::string_view event, const Json& payload, std::string_view only_window = {});
    // Page messages: each reaches the top document of `window` (nobody when
    // empty) as a `message` event that document posts to itself, only while
    // its origin is `target_origin`, and the listeners of application event
    // `event` (none when empty). Serialised once.
    void post(std::string_view window, std::span<const Json> messages,
              std::string_view target_origin, std::string_view event);
    // The same for messages already serialised, each exactly one JSON value;
    // parsed only for native listeners, if any.
    void post_texts(std::string_view window, std::vector<std::string> texts,
                    std::string_view target_origin, std::string_view event);

    // ---- UI thread ----

    // Hands queued messages to the web views and runs queued native
    // listeners, for a time budget. Held: too many messages are with the web
    // processes; answered() wakes the loop again.
    HandOver::Drained flush(std::chrono::microseconds budget);
    void answered(std::size_t messages);

private:
    using Text = std::shared_ptr<const std::string>;
    struct NativeListener {
        std::uint64_t id;
        std::string event;
        EventListener run;
    };
    struct ScriptListener {
        std::uint64_t id;
        std::string window;
        std::string origin;
        std::string event;
    };
    // One queued delivery: a page message (listener 0) or an application
    // event for a script listener; both only for a document of `origin`.
    struct Item {
        Text payload;
        Text origin;  // shared by every item of one call
        std::uint64_t listener = 0;
        Text event;
    };
    // Window label and item; the labels outlive the call.
    using Items = std::vector<std::pair<std::string_view, Item>>;

    // Queues `payloads` (serialised as `texts`), in order: each as a page
    // message to `post_window` (none when empty) and as application event
    // `event` to its listeners (only those of `only_window` when set). With
    // `payloads` empty, native listeners get the texts parsed.
    void fan_out(std::string_view event, std::span<const Json> payloads,
                 std::span<const Text> texts, std::string_view only_window,
                 std::string_view post_window = {}, std::string_view post_origin = {});
    void queue(Items& items);
    void run_native_listeners(std::string_view event, const Json& payload);
    // The next delivery for one window, taken off its queue; the window's
    // label is left in `label`.
    std::string next_delivery(std::string& label, std::size_t& messages);

    const std::thread::id ui_thread_;
    const Wake wake_;
    const Deliver deliver_;

    std::mutex listeners_mutex_;
    std::vector<NativeListener> native_listeners_;
    std::vector<ScriptListener> script_listeners_;
    std::atomic<std::uint64_t> next_listener_id_{1};

    std::mutex queue_mutex_;
    std::map<std::string, std::deque<Item>, std::less<>> queues_;
    // Application events for native listeners: they ride the lane too, so
    // that a burst never puts a task per message ahead of a dialog.
    std::deque<std::pair<std::string, Json>> native_queue_;
    bool scheduled_ = false;  // queue_mutex_

    std::size_t in_flight_ = 0;  // UI thread
    bool held_ = false;          // UI thread
};

}  // namespace platform
