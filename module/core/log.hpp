#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <morvek/text.hpp>

#include "module/core/task_queue.hpp"

namespace morvek::log {

// Levels: 0 debug, 1 info, 2 warn, 3 error.
constexpr std::int32_t debug_level = 0;
constexpr std::int32_t info_level = 1;
constexpr std::int32_t warn_level = 2;
constexpr std::int32_t error_level = 3;

struct Log {
    std::int32_t level;
    std::string text;  // the whole line, without colour codes or newline
};

// Prints one record as a line on standard output, coloured by level.
struct LogPrinter {
    std::string red = "\33[1;31m";
    std::string yellow = "\33[1;33m";
    std::string white = "\33[37m";
    std::string reset = "\33[0m";

    void print(const Log& log, std::ostream& out) const;
    void operator()(const Log& log) const;
};

using LogQueue = utils::TaskQueue<Log, LogPrinter>;

// Process-wide state, built when the shared object loads, in this order.
extern std::int32_t threshold;
extern LogPrinter printer;
extern LogQueue queue;

// Byte-wise comparison after lower-casing A-Z; no trimming, no prefixes.
using text::equals_ignore_case;

// The threshold that a `MORVEK_LOG_LEVEL` value selects (unset: warn).
std::int32_t threshold_from(const std::optional<std::string>& value);

void log_warn(const std::string& component, const std::string& message);
void log_error(const std::string& component, const std::string& message);

}  // namespace morvek::log
