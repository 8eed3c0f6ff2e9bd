#pragma once

// An unbounded first-in-first-out channel with any number of senders and one
// receiver. Sending never blocks; the receiver sees the channel closed once
// every sender is gone and everything sent has been received. Senders move;
// a second sender is made on purpose, with clone(), so that whoever owns the
// last one decides when the channel closes.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

template <class T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> items;
        std::size_t senders = 0;
        bool receiver_alive = true;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                drop();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { drop(); }

        Sender clone() const { return Sender(state_); }

        // False when the receiver is gone (or this sender was moved from);
        // the item is dropped then.
        bool send(T item) const {
            if (!state_) return false;
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->items.push_back(std::move(item));
            state_->ready.notify_one();
            return true;
        }

    private:
        void drop() {
            if (!state_) return;
            // The lock goes before the state: this may be its last owner.
            const std::shared_ptr<State> state = std::move(state_);
            std::lock_guard lock(state->mutex);
            if (--state->senders == 0) state->ready.notify_all();
        }

        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Receiver(Receiver&&) = default;
        Receiver& operator=(Receiver&&) = default;
        ~Receiver() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->items.clear();
        }

        // Waits for the next item; nothing once the channel is closed.
        std::optional<T> recv() {
            std::unique_lock lock(state_->mutex);
            state_->ready.wait(lock,
                               [&] { return !state_->items.empty() || state_->senders == 0; });
            if (state_->items.empty()) return std::nullopt;
            T item = std::move(state_->items.front());
            state_->items.pop_front();
            return item;
        }

    private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        Sender sender(state);
        return {std::move(sender), Receiver(std::move(state))};
    }
};

}  // namespace platform
