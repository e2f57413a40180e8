// SPDX-License-Identifier: GPL-3.0-or-later
// The service's worker pool: which worker takes a task, the queue's limit, the stop.
#include "service/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Waits until the pool has no task running; false after 10 s.
bool wait_idle(const worker_pool &pool) {
    for (int i = 0; i < 10000; ++i) {
        if (pool.busy() == 0 && pool.queued() == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A gate that tasks wait at until it opens.
struct gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};

} // namespace

// One request after another is what a quiet service sees: each must land on the worker
// that ran the one before, never on one that has idled (and gone cold) longer.
TEST(WorkerPool, TasksOneAfterAnotherStayOnOneWorker) {
    worker_pool pool(4, 4);
    std::set<std::thread::id> ran_on;
    for (int i = 0; i < 20; ++i) {
        std::thread::id id;
        ASSERT_TRUE(pool.submit([&] { id = std::this_thread::get_id(); }));
        ASSERT_TRUE(wait_idle(pool));
        ran_on.insert(id);
    }
    EXPECT_EQ(ran_on.size(), 1u);
}

// Workers that finish in turn A, B, C: the next task goes to C, the one after (with C
// still busy) to B.
TEST(WorkerPool, TheLastWorkerToFinishTakesTheNextTask) {
    constexpr int kWorkers = 3;
    worker_pool pool(kWorkers, 0);
    std::vector<gate> gates(kWorkers);
    std::vector<std::thread::id> ids(kWorkers);
    std::atomic<int> started{0};
    for (int i = 0; i < kWorkers; ++i)
        ASSERT_TRUE(pool.submit([&, i] {
            ids[i] = std::this_thread::get_id();
            ++started;
            gates[i].wait();
        }));
    while (started < kWorkers)
        std::this_thread::yield();
    for (int i = 0; i < kWorkers; ++i) {
        gates[i].release();
        for (int n = 0; n < 10000 && pool.busy() != static_cast<size_t>(kWorkers - 1 - i); ++n)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(pool.busy(), static_cast<size_t>(kWorkers - 1 - i));
    }
    gate hold;
    std::thread::id first, second;
    std::atomic<bool> first_started{false};
    ASSERT_TRUE(pool.submit([&] {
        first = std::this_thread::get_id();
        first_started = true;
        hold.wait();
    }));
    while (!first_started)
        std::this_thread::yield();
    ASSERT_TRUE(pool.submit([&] { second = std::this_thread::get_id(); }));
    for (int n = 0; n < 10000 && pool.busy() != 1; ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hold.release();
    ASSERT_TRUE(wait_idle(pool));
    EXPECT_EQ(first, ids[2]);
    EXPECT_EQ(second, ids[1]);
}

// threads + queue_limit tasks are taken, the next is refused; those queued all run, in
// arrival order, and a worker freed takes from the queue before anything new.
TEST(WorkerPool, TheQueueLimitCountsOnlyWaitingTasks) {
    worker_pool pool(2, 3);
    gate hold;
    std::atomic<int> started{0};
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(pool.submit([&] {
            ++started;
            hold.wait();
        }));
    while (started < 2)
        std::this_thread::yield();
    std::mutex order_mutex;
    std::vector<int> order;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pool.submit([&, i] {
            std::lock_guard<std::mutex> lock(order_mutex);
            order.push_back(i);
        })) << "queued task " << i;
    EXPECT_EQ(pool.queued(), 3u);
    EXPECT_EQ(pool.busy(), 2u);
    EXPECT_FALSE(pool.submit([] {})) << "a sixth task past 2 workers + 3 queued";
    hold.release();
    ASSERT_TRUE(wait_idle(pool));
    ASSERT_EQ(order.size(), 3u);
    EXPECT_LT(std::find(order.begin(), order.end(), 0), std::find(order.begin(), order.end(), 2));
    EXPECT_TRUE(pool.submit([] {})) << "room again once the queue drained";
}

// The destructor runs what is queued before it joins, with no worker left waiting.
TEST(WorkerPool, StoppingRunsWhatIsQueued) {
    std::atomic<int> ran{0};
    {
        worker_pool pool(2, 16);
        gate hold;
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(pool.submit([&] {
                hold.wait();
                ++ran;
            }));
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(pool.submit([&] { ++ran; }));
        hold.release();
    }
    EXPECT_EQ(ran.load(), 12);
    worker_pool idle_pool(3, 1); // stops with every worker idle
}
