#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace morvek::testing {

// Whether every thread of this process but the calling one is asleep (blocked
// in the kernel, state S), hence not inside the allocator.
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
        if (name_end != std::string::npos && name_end + 2 < stat.size() &&
            stat[name_end + 2] != 'S') {
            asleep = false;
        }
    }
    closedir(tasks);
    return asleep;
}

// Runs a daemon's main function in a forked child, so that a test can stop a
// daemon that would otherwise serve forever. The child's exit status carries
// the result (-1 arrives as 255).
//
// The fork waits until the process's other threads (the log worker, started
// at load time) are asleep. AddressSanitizer's allocator is not fork-safe: a
// child forked while another thread is inside it, as a thread still starting
// up is, inherits that lock held forever, and the first thread the child
// starts (the relay's idle watchdog, the upload deadline) blocks in its own
// start-up on it. The relay then serves on and never closes.
class DaemonProcess {
public:
    explicit DaemonProcess(const std::function<int()>& main) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!other_threads_asleep() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pid_ = fork();
        if (pid_ == 0) {
            int result = 100;
            try {
                result = main();
            } catch (...) {
            }
            _exit(result & 0xff);
        }
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    ~DaemonProcess() {
        if (pid_ > 0 && !result_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The result once the child has ended within `limit`, else nothing.
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!result_) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                result_ = WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -100;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return result_;
    }

    bool running() { return !wait_for(std::chrono::milliseconds(0)); }

private:
    pid_t pid_ = -1;
    std::optional<int> result_;
};

}  // namespace morvek::testing
