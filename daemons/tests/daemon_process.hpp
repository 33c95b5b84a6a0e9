#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "module/core/tests/fork_support.hpp"

namespace morvek::testing {

// Runs a daemon's main function in a forked child, so that a test can stop a
// daemon that would otherwise serve forever. The child's exit status carries
// the result (-1 arrives as 255).
//
// The fork always waits until the process's other threads are asleep (see
// fork_support.hpp): under AddressSanitizer, the first thread a daemon starts
// (the relay's idle watchdog, the upload deadline) would otherwise block in
// its own start-up, and the relay would serve on and never close.
class DaemonProcess {
public:
    explicit DaemonProcess(const std::function<int()>& main) {
        wait_until_other_threads_asleep();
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
