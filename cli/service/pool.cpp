// SPDX-License-Identifier: GPL-3.0-or-later
#include "pool.h"

worker_pool::worker_pool(size_t threads, size_t queue_limit) : queue_limit_(queue_limit) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this] { run(); });
}

worker_pool::~worker_pool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto &t : threads_)
        t.join();
}

bool worker_pool::submit(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A task waits only when no worker is free; the limit counts the waiting ones.
        if (stopping_ || queue_.size() + busy_ >= queue_limit_ + threads_.size())
            return false;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

size_t worker_pool::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

size_t worker_pool::busy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_;
}

void worker_pool::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return; // stopping, and nothing left to run
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        task();
        task = nullptr; // what the task holds is released outside the lock
        lock.lock();
        --busy_;
    }
}
