// SPDX-License-Identifier: GPL-3.0-or-later
// The service's workers: a fixed number of threads taking tasks from a bounded queue.
//
// A task that finds a worker idle goes straight to the one that became idle last: its
// stack, its malloc arena and ONNX Runtime's buffers are still warm from the task before,
// where the longest-idle worker would fault them in again. Tasks that find every worker
// busy wait in arrival order.
#ifndef BRIMLARK_CLI_SERVICE_POOL_H
#define BRIMLARK_CLI_SERVICE_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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
    // One worker's hand-over point: submit puts a task here and wakes only this worker.
    struct worker {
        std::condition_variable wake;
        std::function<void()> task;
    };

    void run(worker &self);

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::unique_ptr<worker>> workers_;
    std::vector<worker *> idle_; // the last to become idle at the back
    std::vector<std::thread> threads_;
    size_t queue_limit_;
    size_t busy_ = 0;
    bool stopping_ = false;
};

#endif
