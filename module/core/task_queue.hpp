#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace morvek::utils {

// A single-consumer work queue: producers on any thread append tasks, one
// worker thread hands them, oldest first, to `processor`.
//
// Shutdown (`stop` or the destructor) lets the worker finish every task that
// was queued before it, then joins it; tasks pushed after shutdown are
// dropped. The queue survives fork(): call the three fork hooks around it
// (see log.cpp); the child forgets the parent's pending tasks and, having no
// worker, processes its own tasks on the producing thread.
template <class Task, class Processor>
class TaskQueue {
public:
    explicit TaskQueue(Processor* processor) : processor(processor), running(true) {
        worker = std::thread(&TaskQueue::worker_loop, this);
        has_worker = true;
    }

    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    ~TaskQueue() { stop(); }

    void push(Task task) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running) {
            return;
        }
        if (!has_worker) {
            // A forked child: process at once, so nothing is lost when the
            // child ends with _exit() (as multiprocessing's children do).
            (*processor)(task);
            return;
        }
        tasks.push_back(std::move(task));
        condition.notify_one();
    }

    // Lets the worker finish what is queued, then joins it. Idempotent.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            running = false;
        }
        condition.notify_all();
        if (has_worker) {
            worker.join();
            has_worker = false;
        }
    }

    // fork() hooks: hold the lock across fork so the child inherits a
    // consistent queue.
    void before_fork() { mutex.lock(); }
    void after_fork_in_parent() { mutex.unlock(); }
    void after_fork_in_child() {
        // Only the forking thread exists in the child: the worker is gone and
        // the parent's worker may have been waiting on `condition`. Reuse the
        // storage of both without destroying them; they own nothing here.
        new (&worker) std::thread();
        new (&condition) std::condition_variable();
        has_worker = false;
        tasks.clear();  // the parent prints its own records
        mutex.unlock();
    }

    Processor* processor;
    std::thread worker;
    std::atomic<bool> running;
    std::deque<Task> tasks;
    std::mutex mutex;
    std::condition_variable condition;

private:
    void worker_loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            condition.wait(lock, [this] { return !tasks.empty() || !running; });
            if (tasks.empty()) {
                return;  // stopped and drained
            }
            Task task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            (*processor)(task);
            lock.lock();
        }
    }

    bool has_worker = false;  // guarded by `mutex`; false in a forked child
};

}  // namespace morvek::utils
