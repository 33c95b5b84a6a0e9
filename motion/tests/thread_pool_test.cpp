// The library's thread pool in a child made by fork(): the child has none of
// the parent's threads and starts a pool of its own.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../src/planning/planner/pool.hpp"

using morvek::planning::ThreadPool;

namespace {

// Runs `child` in a forked child; true when it returned true there.
bool true_in_forked_child(const std::function<bool()>& child) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child() ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a task on this process's pool and waits for it (at most a generous minute).
bool pool_runs_a_task() {
    std::promise<void> ran;
    auto done = ran.get_future();
    ThreadPool::shared().submit([&ran] { ran.set_value(); });
    return done.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

}  // namespace

TEST(ThreadPool, ForkedChildStartsAPoolOfItsOwn) {
    ASSERT_TRUE(pool_runs_a_task());  // the parent's pool is started
    EXPECT_TRUE(true_in_forked_child([] { return pool_runs_a_task() && pool_runs_a_task(); }));
    EXPECT_TRUE(pool_runs_a_task());
}

TEST(ThreadPool, ForkWaitsForTheRunningTasksAndTheChildRunsTheQueuedOnes) {
    ThreadPool& pool = ThreadPool::shared();
    // Every thread of the pool runs a task that waits, so that the next task stays queued.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<std::size_t> waiting{0}, ended{0};
    for (std::size_t i = 0; i < pool.size(); ++i) {
        pool.submit([&] {
            ++waiting;
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [&] { return release; });
            ++ended;
        });
    }
    while (waiting < pool.size()) std::this_thread::yield();
    std::promise<void> queued;
    auto done = queued.get_future();
    pool.submit([&queued] { queued.set_value(); });
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the fork waits meanwhile
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        released.notify_all();
    });

    // In the child, every task that ran at the fork has ended; the child's
    // first use of the pool starts it, with the queued task.
    const bool child = true_in_forked_child([&] {
        if (ended != pool.size()) return false;
        ThreadPool::shared().submit([] {});
        return done.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    });
    releaser.join();
    EXPECT_TRUE(child);
    EXPECT_EQ(done.wait_for(std::chrono::minutes(1)), std::future_status::ready);  // the parent runs it too
}
