#pragma once

// The library's thread pool: the threads `Planner::plan_async` runs plans on.
// One pool per process, started on first use with as many threads as the
// hardware runs at once (at least one); it never runs Python.
//
// A child made by fork() inherits the parent's memory but none of its
// threads. fork() waits until no task of the pool runs (tasks queued
// meanwhile wait), so that the child's copy holds no task half done and no
// lock of a pool thread; the child starts a pool of its own at its first use
// (`shared`, or `adopt_inherited` where a caller is about to wait for a task
// it did not queue itself), which takes over the tasks still queued at the
// fork.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvek::planning {

class ThreadPool {
public:
    explicit ThreadPool(std::size_t threads);
    // Finishes the queued tasks, then joins the threads.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a task; tasks start in the order queued. A task must not throw
    // (an escaping exception ends the process, as on any thread).
    void submit(std::function<void()> task);

    std::size_t size() const { return threads_.size(); }

    // The library's pool (hardware_concurrency threads, at least one), this
    // process's own.
    static ThreadPool& shared();

    // In a child made by fork() that inherited queued tasks: starts the
    // child's pool, which takes them over. Otherwise does nothing (one atomic
    // load). For whoever waits for the result of a task queued before the
    // fork (a future), which would otherwise wait for ever.
    static void adopt_inherited();

private:
    void work();

    // Fork handlers: the running tasks end first, then the pools' locks are
    // held across fork(), so that the child's copies are consistent; the
    // child leaves the parent's pool behind.
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable idle_;  // a thread started or a task ended
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::size_t started_ = 0;  // threads that reached their loop
    std::size_t running_ = 0;  // tasks started and not ended
    std::size_t forking_ = 0;  // forks waiting for the running tasks: none starts
    std::vector<std::thread> threads_;
};

}  // namespace morvek::planning
