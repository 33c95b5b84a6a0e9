#include "module/core/log.hpp"

#include <pthread.h>

#include <iostream>

#include "module/core/env.hpp"

namespace morvek::log {

std::int32_t threshold_from(const std::optional<std::string>& value) {
    if (!value) {
        return warn_level;
    }
    static const char* const names[] = {"debug", "info", "warn", "error"};
    for (std::int32_t level = debug_level; level <= error_level; ++level) {
        if (equals_ignore_case(*value, names[level])) {
            return level;
        }
    }
    return warn_level;
}

void LogPrinter::print(const Log& log, std::ostream& out) const {
    const std::string* colour = nullptr;
    switch (log.level) {
        case error_level: colour = &red; break;
        case warn_level: colour = &yellow; break;
        case debug_level: colour = &white; break;
        default: break;
    }
    // One write per line, so that unbuffered output (PYTHONUNBUFFERED makes
    // C stdio unbuffered) cannot be split by other writers mid-line. The
    // buffer is kept per thread: once grown, printing allocates nothing, so a
    // fork() elsewhere never catches the worker inside the allocator.
    thread_local std::string line;
    line.clear();
    if (colour != nullptr) {
        line.append(*colour).append(log.text).append(reset);
    } else {
        line.append(log.text);
    }
    line.push_back('\n');
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
    out.clear();  // a failed write must not silence later records
}

void LogPrinter::operator()(const Log& log) const { print(log, std::cout); }

// Definition order is construction order; destruction runs in reverse, so at
// exit the queue is drained and joined before the printer goes away, and the
// standard streams (set up by <iostream> above) outlive both.
std::int32_t threshold = threshold_from(utils::get_env("MORVEK_LOG_LEVEL"));
LogPrinter printer;
LogQueue queue(&printer);

namespace {

void queue_record(std::int32_t level, const std::string& component, const std::string& message) {
    if (level < threshold) {
        return;
    }
    queue.push(Log{level, "[morvek." + component + "] " + message});
}

// A forked child (os.fork(), multiprocessing) inherits the queue but not its
// worker thread.
const int fork_hooks_installed = pthread_atfork(
    [] { queue.before_fork(); },
    [] { queue.after_fork_in_parent(); },
    [] { queue.after_fork_in_child(); });

}  // namespace

void log_warn(const std::string& component, const std::string& message) {
    queue_record(warn_level, component, message);
}

void log_error(const std::string& component, const std::string& message) {
    queue_record(error_level, component, message);
}

}  // namespace morvek::log
