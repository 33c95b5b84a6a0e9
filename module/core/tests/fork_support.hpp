#pragma once

// Forking in tests of a process that has other threads (the log worker starts
// when the library loads). AddressSanitizer's allocator is not fork-safe: a
// child forked while another thread is inside it (as a thread still starting
// up or printing is) inherits that lock held forever, and its first
// allocation or new thread blocks on it. glibc's allocator has no such
// hazard, so a plain build forks at once.

#include <dirent.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace morvek::testing {

// Whether every thread of this process but the calling one is asleep
// (blocked in the kernel, state S), hence not inside the allocator.
inline bool other_threads_asleep() {
    const long self = syscall(SYS_gettid);
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return true;
    }
    bool asleep = true;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.' || std::atol(entry->d_name) == self) {
            continue;
        }
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t name_end = stat.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'S') {
            asleep = false;
        }
    }
    closedir(tasks);
    return asleep;
}

// Waits (at most 5 s) until the process's other threads are asleep.
inline void wait_until_other_threads_asleep() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!other_threads_asleep() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

inline constexpr bool sanitized_allocator =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// fork(), first waiting for the other threads to sleep when the allocator
// needs it.
inline pid_t fork_safely() {
    if (sanitized_allocator) {
        wait_until_other_threads_asleep();
    }
    return fork();
}

}  // namespace morvek::testing
