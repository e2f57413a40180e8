// SPDX-License-Identifier: GPL-3.0-or-later
#include "pool.h"

#include <algorithm>

worker_pool::worker_pool(size_t threads, size_t queue_limit) : queue_limit_(queue_limit) {
    workers_.reserve(threads);
    idle_.reserve(threads);
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i)
        workers_.push_back(std::make_unique<worker>());
    for (size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this, w = workers_[i].get()] { run(*w); });
}

worker_pool::~worker_pool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (const auto &w : workers_)
            w->wake.notify_one();
    }
    for (auto &t : threads_)
        t.join();
}

bool worker_pool::submit(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A task waits only when no worker is free; the limit counts the waiting ones.
    if (stopping_ || queue_.size() + busy_ >= queue_limit_ + threads_.size())
        return false;
    if (idle_.empty()) {
        queue_.push_back(std::move(task));
        return true;
    }
    worker *w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    ++busy_; // counted now, so that the limit holds before the worker wakes
    w->wake.notify_one();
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

void worker_pool::run(worker &self) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool ran = false; // a worker that never ran is the coldest: it goes behind the others
    for (;;) {
        if (!self.task && !queue_.empty()) {
            self.task = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
        }
        if (!self.task) {
            if (stopping_)
                return; // nothing left to run
            idle_.insert(ran ? idle_.end() : idle_.begin(), &self);
            self.wake.wait(lock, [&] { return self.task || stopping_; });
            if (!self.task) {
                // Stopping: this worker is no longer one a task can be handed to.
                idle_.erase(std::remove(idle_.begin(), idle_.end(), &self), idle_.end());
                continue; // still runs what is queued
            }
        }
        ran = true;
        std::function<void()> task = std::move(self.task);
        self.task = nullptr;
        lock.unlock();
        task();
        task = nullptr; // what the task holds is released outside the lock
        lock.lock();
        --busy_;
    }
}
