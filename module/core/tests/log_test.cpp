/*
 * Tests the log module's threshold parsing, its case-insensitive comparison, its coloured printing
 * and its output queue, together with TaskQueue's ordering and shutdown and get_env. Tests that
 * rely on exit-time draining or on fork run their body in a forked child. The child's standard
 * output goes through a pipe, so the records each process prints can be counted exactly.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "module/core/env.hpp"
#include "module/core/log.hpp"
#include "module/core/tests/fork_support.hpp"

namespace {

using morvek::log::equals_ignore_case;
using morvek::log::Log;
using morvek::log::LogPrinter;
using morvek::log::threshold_from;

// One parsing case: the variable's value, or nullopt when it is unset, and the threshold that
// threshold_from must return for it.
struct ThresholdCase {
    std::optional<std::string> value;
    std::int32_t threshold;
};

// Lets gtest name a failing case by its value in quotes, or as unset.
std::ostream& operator<<(std::ostream& out, const ThresholdCase& c) {
    return out << (c.value ? "\"" + *c.value + "\"" : std::string("unset"));
}

class Threshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(Threshold, FromVariable) {
    EXPECT_EQ(threshold_from(GetParam().value), GetParam().threshold);
}

// Only a whole, case-insensitive match changes the result. Unset, empty, unknown, prefixed ("err")
// or space-padded values all give 2.
INSTANTIATE_TEST_SUITE_P(
    Values, Threshold,
    ::testing::Values(ThresholdCase{std::nullopt, 2}, ThresholdCase{"", 2},
                      ThresholdCase{"verbose", 2}, ThresholdCase{"warning", 2},
                      ThresholdCase{"debug", 0}, ThresholdCase{"DEBUG", 0},
                      ThresholdCase{"DeBuG", 0}, ThresholdCase{"info", 1},
                      ThresholdCase{"WARN", 2}, ThresholdCase{"error", 3},
                      ThresholdCase{"Error", 3}, ThresholdCase{" error", 2},
                      ThresholdCase{"error ", 2}, ThresholdCase{"err", 2}));

TEST(EqualsIgnoreCase, ComparesWholeStringsByteWise) {
    EXPECT_TRUE(equals_ignore_case("", ""));
    EXPECT_TRUE(equals_ignore_case("AbC", "aBc"));
    EXPECT_FALSE(equals_ignore_case("abc", "abcd"));
    EXPECT_FALSE(equals_ignore_case("abc", "ab"));
    // These two bytes are 0x20 apart like a letter pair, but they are not letters, so they stay
    // unequal.
    EXPECT_FALSE(equals_ignore_case("[", "{"));  // only A-Z are folded
    EXPECT_TRUE(equals_ignore_case("\xC3\x84", "\xC3\x84"));
    // Bytes outside A-Z are compared exactly, even when they differ by 0x20.
    EXPECT_FALSE(equals_ignore_case("\xC3\x84", "\xC3\xA4"));
}

// Levels 0, 2 and 3 wrap the text in an escape sequence. Level 1 and the out-of-range levels 4 and
// -1 print it plain. Every line ends in a newline.
TEST(Printer, ColoursByLevel) {
    const LogPrinter printer;
    const struct {
        std::int32_t level;
        const char* line;
    } cases[] = {
        {3, "\33[1;31mtext\33[0m\n"}, {2, "\33[1;33mtext\33[0m\n"}, {0, "\33[37mtext\33[0m\n"},
        {1, "text\n"},                {4, "text\n"},                {-1, "text\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        printer.print(Log{c.level, "text"}, out);
        EXPECT_EQ(out.str(), c.line) << "level " << c.level;
    }
}

// Records what it is handed, slowly enough that tasks pile up in the queue.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> seen;
    // The sleep per task. It is zero by default, so only tests that set it slow the worker down.
    std::chrono::milliseconds delay{0};
    void operator()(const Log& log) {
        std::this_thread::sleep_for(delay);
        // Guards seen while the worker thread appends to it.
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(log.text);
    }
};

TEST(TaskQueue, ProcessesInQueueOrderAndDrainsAtShutdown) {
    Recorder recorder;
    // At 2 ms a task, 50 tasks take about 100 ms, far longer than pushing them, so most tasks are
    // still queued when the block ends.
    recorder.delay = std::chrono::milliseconds(2);
    std::vector<std::string> expected;
    {
        morvek::utils::TaskQueue<Log, Recorder> queue(&recorder);
        for (int i = 0; i < 50; ++i) {
            expected.push_back(std::to_string(i));
            queue.push(Log{3, expected.back()});
        }
    }  // most records are still queued here
    // The destructor's stop() drained the queue and joined the worker, so all 50 records are here
    // in push order.
    EXPECT_EQ(recorder.seen, expected);
}

TEST(TaskQueue, DropsTasksPushedAfterStop) {
    Recorder recorder;
    morvek::utils::TaskQueue<Log, Recorder> queue(&recorder);
    queue.push(Log{3, "before"});
    queue.stop();
    queue.push(Log{3, "after"});
    // A second stop must do nothing, because the worker was already joined.
    queue.stop();
    EXPECT_EQ(recorder.seen, std::vector<std::string>{"before"});
}

// Runs `body` in a forked child whose standard output goes to a pipe; returns
// what the child printed. The child must end by itself within a few seconds.
std::string run_in_child(void (*body)()) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Flushing first keeps buffered parent output from being printed a second time by the child.
    std::cout.flush();
    const pid_t pid = morvek::testing::fork_safely();
    if (pid == 0) {
        // Afterwards only stdout holds the pipe's write end in the child.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        alarm(10);  // a hang ends the child with SIGALRM, which the parent sees
        body();
        std::exit(0);  // runs the exit-time shutdown of the log queue
    }
    // With its own write end closed, the parent's read() returns 0 once the child and anything it
    // forked have closed the pipe.
    close(fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    // Reading to the end before waitpid keeps a child that fills the pipe buffer from blocking
    // forever.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A child that the alarm killed shows up here as not exiting normally.
    EXPECT_TRUE(WIFEXITED(status)) << "child did not exit normally, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return output;
}

std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t found = 0;
    // Advancing by one position counts overlapping matches too.
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        ++found;
    }
    return found;
}

TEST(LogQueue, PrintsEveryQueuedRecordAtExit) {
    const std::string output = run_in_child([] {
        for (int i = 0; i < 2000; ++i) {
            morvek::log::log_error("test", "record " + std::to_string(i));
        }
    });
    // Exactly 2000 newlines: no record was lost or printed twice.
    EXPECT_EQ(count(output, "\n"), 2000u);
    EXPECT_NE(output.find("\33[1;31m[morvek.test] record 0\33[0m\n"), std::string::npos);
    EXPECT_NE(output.find("\33[1;31m[morvek.test] record 1999\33[0m\n"), std::string::npos);
    // The trailing escape ends each number, so each search finds only its own record.
    EXPECT_LT(output.find("record 1998\33"), output.find("record 1999\33"));
}

TEST(LogQueue, ForkedChildLogsAndExitsCleanly) {
    // The parent has a running worker; the child inherits the queue without it.
    morvek::log::log_error("parent", "before fork");
    // The parent's record may still be queued at fork. The child must print only its own record
    // and the grandchild's, which share the same pipe.
    const std::string child = run_in_child([] {
        morvek::log::log_error("child", "hello");
        // The child has no queue worker, so this fork starts from a process that processes its
        // records on the logging thread.
        const pid_t grandchild = morvek::testing::fork_safely();  // a child forks again
        if (grandchild == 0) {
            morvek::log::log_error("grandchild", "hi");
            std::exit(0);
        }
        // Waiting keeps the child from exiting before the grandchild has printed.
        waitpid(grandchild, nullptr, 0);
    });
    EXPECT_EQ(count(child, "[morvek.child] hello"), 1u);
    EXPECT_EQ(count(child, "[morvek.grandchild] hi"), 1u);
    EXPECT_EQ(child.find("[morvek.parent]"), std::string::npos);
}

TEST(LogQueue, ForkedChildThatNeverLogsExits) {
    // Exiting with an empty queue and no worker must neither hang nor print anything.
    EXPECT_EQ(run_in_child([] {}), "");
}

TEST(LogQueue, WarnRespectsThreshold) {
    // threshold is a process-wide value that each forked child inherits, so it is saved here and
    // restored at the end.
    const std::int32_t saved = morvek::log::threshold;
    const auto output_at = [](std::int32_t level) {
        morvek::log::threshold = level;
        return run_in_child([] { morvek::log::log_warn("w", "careful"); morvek::log::log_error("e", "bad"); });
    };
    // Threshold 3 suppresses the level-2 warning. At 2 and at 0 both records print, the warning
    // first.
    EXPECT_EQ(output_at(3), "\33[1;31m[morvek.e] bad\33[0m\n");
    EXPECT_EQ(output_at(2), "\33[1;33m[morvek.w] careful\33[0m\n\33[1;31m[morvek.e] bad\33[0m\n");
    EXPECT_EQ(output_at(0), "\33[1;33m[morvek.w] careful\33[0m\n\33[1;31m[morvek.e] bad\33[0m\n");
    morvek::log::threshold = saved;
}

TEST(GetEnv, DistinguishesUnsetFromEmpty) {
    // Unsetting first keeps a value inherited from the environment out of the first check.
    unsetenv("MORVEK_TEST_VARIABLE");
    EXPECT_EQ(morvek::utils::get_env("MORVEK_TEST_VARIABLE"), std::nullopt);
    setenv("MORVEK_TEST_VARIABLE", "", 1);
    EXPECT_EQ(morvek::utils::get_env("MORVEK_TEST_VARIABLE"), std::optional<std::string>(""));
    setenv("MORVEK_TEST_VARIABLE", "value with spaces", 1);
    EXPECT_EQ(morvek::utils::get_env("MORVEK_TEST_VARIABLE"), std::optional<std::string>("value with spaces"));
    unsetenv("MORVEK_TEST_VARIABLE");
}

}  // namespace
