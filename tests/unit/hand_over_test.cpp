/*
 * Checks a queue that carries closures from pushing threads to one draining thread: the order they
 * run in, the thread they run on, and when the wake callback fires. Each test passes a counter as
 * that callback and calls drain itself, in place of an event loop.
 */
#include "core/hand_over.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using platform::HandOver;

TEST(HandOver, TasksFromManyThreadsRunOnTheDrainingThreadInEachThreadsOrder) {
    constexpr int kThreads = 4, kEach = 3000;
    // Atomic because the callback runs inside push, here on four threads. The plain counters need
    // no lock as long as tasks run on the draining thread alone.
    std::atomic<int> wakes{0};
    HandOver queue([&] { ++wakes; });
    const auto ui = std::this_thread::get_id();
    std::vector<int> next(kThreads, 0);
    int ran = 0, misordered = 0, off_thread = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                queue.push([&, t, i] {
                    if (std::this_thread::get_id() != ui) ++off_thread;
                    // next[t] is the index due from thread t, so a lost, repeated or swapped task
                    // shows up as a mismatch.
                    if (next[t]++ != i) ++misordered;
                    ++ran;
                });
            }
        });
    }
    // Drain while they push, as the UI thread would between its other work.
    while (ran < kThreads * kEach) {
        if (queue.drain(std::chrono::microseconds(200)) != HandOver::Drained::More)
            std::this_thread::yield();
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(queue.drain(std::chrono::seconds(1)), HandOver::Drained::Empty);
    EXPECT_EQ(ran, kThreads * kEach);
    EXPECT_EQ(misordered, 0);
    EXPECT_EQ(off_thread, 0);
    EXPECT_GE(wakes.load(), 1);
}

TEST(HandOver, WakesOncePerIdleToBusyAndDiscardsAtTheEnd) {
    int wakes = 0;
    HandOver queue([&] { ++wakes; });
    std::vector<int> ran;
    queue.push([&] { ran.push_back(1); });
    queue.push([&] { ran.push_back(2); });
    EXPECT_EQ(wakes, 1);  // one drain pending serves both
    EXPECT_EQ(queue.drain(std::chrono::seconds(1)), HandOver::Drained::Empty);
    queue.push([&] { ran.push_back(3); });
    EXPECT_EQ(wakes, 2);  // idle again: the next push wakes
    EXPECT_EQ(queue.drain(std::chrono::seconds(1)), HandOver::Drained::Empty);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

    queue.push([&] { ran.push_back(4); });
    EXPECT_EQ(wakes, 3);
    // Task 4 is dropped unrun: the drain below finds nothing and ran keeps its three entries.
    queue.discard();
    EXPECT_EQ(queue.drain(std::chrono::seconds(1)), HandOver::Drained::Empty);
    EXPECT_EQ(ran.size(), 3u);
}

}  // namespace
