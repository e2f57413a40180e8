// SPDX-License-Identifier: GPL-3.0-or-later
// The service's workers: a fixed number of threads taking tasks from a bounded queue.
#ifndef BRIMLARK_CLI_SERVICE_POOL_H
#define BRIMLARK_CLI_SERVICE_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class worker_pool {
  public:
    // threads workers; at most queue_limit tasks wait for one.
    worker_pool(size_t threads, size_t queue_limit);
    ~worker_pool(); // runs what is queued, then joins the workers

    worker_pool(const worker_pool &) = delete;
    worker_pool &operator=(const worker_pool &) = delete;

    // Queues a task; false when the queue is full (the task is not kept).
    bool submit(std::function<void()> task);

    size_t queued() const;
    size_t busy() const;
    size_t threads() const { return threads_.size(); }

  private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t queue_limit_;
    size_t busy_ = 0;
    bool stopping_ = false;
};

#endif
