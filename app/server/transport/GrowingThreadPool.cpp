/*
 * Runs the HTTP library's tasks on worker threads started on demand, all under one mutex. enqueue
 * decides under the lock whether to queue the task for an idle worker, start another thread, or
 * run the task on the caller's thread when it is stopped or no thread could start. Workers loop in
 * work, counting themselves idle while they wait on the condition variable. After each change,
 * reportUnserved tells the listener how many queued tasks exceed the idle and starting workers.
 * shutdown sets the stop flag, wakes every worker and joins them outside the lock once they have
 * drained the queue.
 */
#include "server/transport/GrowingThreadPool.h"

#include <system_error>
#include <utility>

#include "common/Logger.h"

namespace velk::server::transport {

GrowingThreadPool::GrowingThreadPool(std::size_t maxThreads, UnservedListener onUnserved)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), onUnserved_(std::move(onUnserved)) {}

GrowingThreadPool::~GrowingThreadPool() {
    shutdown();
}

void GrowingThreadPool::enqueue(std::function<void()> task) {
    {
        const std::lock_guard lock(mutex_);
        // The task is queued when idle workers outnumber queued tasks, or the cap is reached, or a
        // worker could be started. For example, with one idle worker and no tasks it queues
        // without starting a thread; a second task before that worker wakes finds 1<1 false and
        // starts another.
        if (!stopping_ && (tasks_.size() < idle_ || threads_.size() >= maxThreads_ || startWorker())) {
            tasks_.push_back(std::move(task));
            // Cleared to mark it as queued, so the check after unlocking runs it inline only when
            // it was not.
            task = nullptr;
            reportUnserved();
        }
    }
    if (task) {
        // Stopped, or no worker could be started and none exists: the
        // caller's thread serves this connection rather than leaving it
        // unanswered.
        task();
        return;
    }
    // The notify comes after the lock is released, so the woken worker can take the mutex at once.
    wake_.notify_one();
}

void GrowingThreadPool::shutdown() {
    std::vector<std::thread> threads;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        // Joined outside the lock, since workers need the mutex to wake and leave.
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

std::size_t GrowingThreadPool::threadCount() const {
    const std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t GrowingThreadPool::idleCount() const {
    const std::lock_guard lock(mutex_);
    return idle_;
}

bool GrowingThreadPool::stopping() const {
    const std::lock_guard lock(mutex_);
    return stopping_;
}

bool GrowingThreadPool::startWorker() {
    try {
        threads_.emplace_back([this] { work(); });
        // Counted as free in reportUnserved until the worker first waits for a task.
        ++starting_;
        return true;
    } catch (const std::system_error& e) {
        core::logLine(core::LogLevel::Warn,
                      std::string("HTTP server: cannot start another worker: ") + e.what());
        // The started workers take the task in turn.
        return !threads_.empty();
    }
}

void GrowingThreadPool::work() {
    bool starting = true;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            if (starting) {
                // The move from starting_ to idle_ happens under one lock, so the free count never
                // dips between them.
                --starting_;
                starting = false;
            }
            ++idle_;
            reportUnserved();
            // After stopping, a worker still takes queued tasks and returns only once the queue is
            // empty.
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) {
                return;  // stopping, and nothing is left to run
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void GrowingThreadPool::reportUnserved() const {
    if (onUnserved_) {
        // For example, 3 queued tasks with 1 idle and 1 starting worker give 1 unserved.
        const std::size_t free = idle_ + starting_;
        onUnserved_(tasks_.size() > free ? tasks_.size() - free : 0);
    }
}

}  // namespace velk::server::transport
