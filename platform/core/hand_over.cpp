/*
 * Queues tasks from several threads under one mutex and runs them in batches outside it, with
 * scheduled_ letting only a push that finds no drain pending call the wake function.
 */
#include "core/hand_over.h"

#include <iterator>

namespace platform {

HandOver::HandOver(std::function<void()> wake) : wake_(std::move(wake)) {}

void HandOver::push(Task task) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        if (!scheduled_) scheduled_ = wake = true;
    }
    if (wake && wake_) wake_();
}

void HandOver::discard() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }
    // Destroyed outside the lock: a task's captures may push on destruction.
}

HandOver::Drained HandOver::drain(std::chrono::microseconds budget) {
    // Small batches keep the lock short while other threads push.
    constexpr std::size_t kBatch = 16;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::deque<Task> batch;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                // Cleared under the same lock that saw the queue empty, so a push either lands
                // before this check or finds the flag false and wakes.
                scheduled_ = false;
                return Drained::Empty;
            }
            const std::size_t n = std::min(kBatch, queue_.size());
            std::move(queue_.begin(), queue_.begin() + static_cast<long>(n),
                      std::back_inserter(batch));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(n));
        }
        for (auto& task : batch) task();
        batch.clear();
        // Checked after a batch, so even a zero budget runs up to 16 tasks. scheduled_ stays true
        // here, so later pushes don't wake and the caller has to drain again.
        if (std::chrono::steady_clock::now() >= deadline) return Drained::More;
    }
}

}  // namespace platform
