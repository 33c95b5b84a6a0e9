#include "pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace morvek::planning {

namespace detail::pool {

std::mutex shared_mutex;          // guards the three pointers below; held across fork()
ThreadPool* current = nullptr;    // this process's pool, once started
ThreadPool* inherited = nullptr;  // in a forked child: the parent's pool, left behind
ThreadPool* forking = nullptr;    // during a fork: the pool whose tasks it waited for
// In a forked child: `inherited` holds queued tasks that no pool runs yet.
std::atomic<bool> unadopted{false};

// Destroys this process's pool at exit, finishing its queued tasks. A task
// that queues the next one reaches the same pool meanwhile: it stays
// `current` until it is gone.
struct PoolAtExit {
    ~PoolAtExit() {
        ThreadPool* pool = nullptr;
        {
            std::lock_guard<std::mutex> lock(shared_mutex);
            pool = current;
        }
        delete pool;
        std::lock_guard<std::mutex> lock(shared_mutex);
        current = nullptr;
    }
};

}  // namespace detail::pool

ThreadPool::ThreadPool(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    threads_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {  // no thread can be started: stop those that were
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& thread : threads_) thread.join();
        throw;
    }
    // Every thread is in its loop before the pool is used: a fork never
    // copies a thread halfway through its start.
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return started_ == threads_.size(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void ThreadPool::submit(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void ThreadPool::work() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++started_;
    }
    idle_.notify_all();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return forking_ == 0 && (stopping_ || !queue_.empty()); });
            if (queue_.empty()) return;  // stopping, nothing left
            task = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
        }
        task();
        task = nullptr;  // what it holds goes before the task counts as ended
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
        }
        idle_.notify_all();
    }
}

ThreadPool& ThreadPool::shared() {
    using namespace detail::pool;
    static const int handlers = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    (void)handlers;
    static PoolAtExit at_exit;
    bool took_over = false;
    std::lock_guard<std::mutex> lock(shared_mutex);
    if (!current) {
        current = new ThreadPool(std::max(1u, std::thread::hardware_concurrency()));
        if (inherited) {
            std::scoped_lock queues(inherited->mutex_, current->mutex_);
            for (auto& task : inherited->queue_) current->queue_.push_back(std::move(task));
            inherited->queue_.clear();
            took_over = !current->queue_.empty();
            inherited = nullptr;  // never destroyed: its threads are the parent's
            unadopted.store(false, std::memory_order_release);
        }
    }
    if (took_over) current->ready_.notify_all();
    return *current;
}

void ThreadPool::adopt_inherited() {
    if (detail::pool::unadopted.load(std::memory_order_acquire)) shared();
}

// The handlers run in the thread that forks, the only thread of the child;
// the child's handler neither allocates nor starts threads. The running
// tasks are waited for without `shared_mutex`, which a task takes to queue
// the next one.
void ThreadPool::before_fork() {
    using namespace detail::pool;
    ThreadPool* pool = nullptr;
    {
        std::lock_guard<std::mutex> lock(shared_mutex);
        pool = current;
    }
    if (pool) {
        std::unique_lock<std::mutex> lock(pool->mutex_);
        ++pool->forking_;
        pool->idle_.wait(lock, [pool] { return pool->running_ == 0; });
    }
    shared_mutex.lock();
    forking = pool;
    if (current) current->mutex_.lock();
}

void ThreadPool::after_fork_in_parent() {
    using namespace detail::pool;
    if (forking) --forking->forking_;
    if (current) {
        current->mutex_.unlock();
        current->ready_.notify_all();
    }
    forking = nullptr;
    shared_mutex.unlock();
}

void ThreadPool::after_fork_in_child() {
    using namespace detail::pool;
    if (current) {
        current->mutex_.unlock();
        inherited = current;
        current = nullptr;
    }
    // Also a pool inherited by a child that forks before it used one.
    unadopted.store(inherited && !inherited->queue_.empty(), std::memory_order_relaxed);
    forking = nullptr;
    shared_mutex.unlock();
}

}  // namespace morvek::planning
