#include "platform/channel.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace {

using IntChannel = platform::Channel<int>;

// Runs `body` on a thread and says whether it ended within a generous bound;
// a loop that never sees its channel close fails the test instead of hanging it.
template <class Body>
bool ends(Body body) {
    auto done = std::async(std::launch::async, std::move(body));
    return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

TEST(Channel, ClosedChannelEndsTheLoopAfterEverythingSent) {
    constexpr int kSenders = 4, kEach = 2000;
    auto [sender, receiver] = IntChannel::make();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        // Each thread owns its sender; the original is dropped below.
        senders.emplace_back([mine = sender.clone(), s] {
            for (int i = 0; i < kEach; ++i) mine.send(s * kEach + i);
        });
    }
    { IntChannel::Sender drop = std::move(sender); }
    std::vector<int> got;
    ASSERT_TRUE(ends([&] {
        while (auto item = receiver.recv()) got.push_back(*item);
    }));
    for (auto& t : senders) t.join();
    ASSERT_EQ(got.size(), std::size_t{kSenders * kEach});
    // Each sender's items in its own order.
    std::vector<int> next(kSenders, 0);
    for (int v : got) EXPECT_EQ(v % kEach, next[v / kEach]++);
}

TEST(Channel, MovedSenderKeepsTheChannelOpenAndTheMovedFromOneSendsNothing) {
    auto [sender, receiver] = IntChannel::make();
    IntChannel::Sender moved = std::move(sender);
    EXPECT_FALSE(sender.send(1));  // NOLINT(bugprone-use-after-move): on purpose
    EXPECT_TRUE(moved.send(2));
    EXPECT_EQ(receiver.recv(), 2);
    std::optional<int> last = 0;
    std::thread closer(
        [s = std::move(moved)]() mutable { IntChannel::Sender gone = std::move(s); });
    closer.join();
    ASSERT_TRUE(ends([&] { last = receiver.recv(); }));
    EXPECT_EQ(last, std::nullopt);
}

TEST(Channel, SendingToAGoneReceiverDropsTheItem) {
    auto [sender, receiver] = IntChannel::make();
    { IntChannel::Receiver gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(1));
}

}  // namespace
