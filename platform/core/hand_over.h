#pragma once

// The hand-over of work to the UI thread, the same for every backend: one
// first-in-first-out queue that any thread pushes to. The backend only
// supplies `wake`, which asks its run loop to call drain() on the UI thread
// soon (GTK: an idle source); drain() runs tasks for a time budget so that a
// burst never keeps the UI thread from input and redraws for long.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform {

class HandOver {
public:
    using Task = std::function<void()>;

    explicit HandOver(std::function<void()> wake);

    // Any thread. Tasks run in push order.
    void push(Task task);

    // What a drain left behind; the runtime's other lanes answer the same.
    // Empty: nothing left, the next push wakes again. More: the budget ran
    // out with work left, call again. Held: paused until the lane wakes the
    // loop again itself.
    enum class Drained { Empty, More, Held };
    // UI thread. Empty or More.
    Drained drain(std::chrono::microseconds budget);
    // UI thread, after the run loop ended: drops every task not yet run.
    void discard();

private:
    std::function<void()> wake_;
    std::mutex mutex_;
    std::deque<Task> queue_;
    bool scheduled_ = false;  // a drain is pending
};

}  // namespace platform
