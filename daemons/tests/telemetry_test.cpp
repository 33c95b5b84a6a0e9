/*
 * Tests the telemetry uploader in two parts: build_telemetry_body, which turns a newline-separated
 * log into a JSON array, and run_telemetry_daemon, run in this process against a state directory
 * holding telemetry.log. Every daemon run points at an https URL on a loopback port where nothing
 * listens, so each upload fails at connect. The tests therefore check timing, the return value and
 * what is left in the directory. Short quiet periods and a 20 ms poll interval keep most waits
 * under a second.
 */
#include "daemons/telemetry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "daemons/tests/daemon_process.hpp"
#include "daemons/tests/temp_dir.hpp"
#include "daemons/tests/ws_client.hpp"

namespace fs = std::filesystem;
using morvek::daemons::TelemetrySettings;
using morvek::testing::TempDir;
using morvek::testing::read_file;
using morvek::testing::write_file;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Nothing listens on the port: every upload fails at connect.
TelemetrySettings unreachable(std::chrono::milliseconds quiet) {
    TelemetrySettings settings;
    // free_port releases the port before returning, so the URL names a loopback port with no
    // listener.
    settings.base_url = "https://127.0.0.1:" + std::to_string(morvek::testing::free_port());
    settings.quiet_period = quiet;
    settings.poll_interval = 20ms;
    return settings;
}

int run(const TempDir& dir, const TelemetrySettings& settings) {
    // The string is kept in a local so the pointer in argv stays valid during the call.
    const std::string state = dir.path().string();
    const char* argv[] = {"telemetry", state.c_str()};
    return morvek::daemons::run_telemetry_daemon(2, argv, settings);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TEST(TelemetryBody, Table) {
    using morvek::daemons::build_telemetry_body;
    struct Case {
        std::string text;
        std::string body;
    };
    // Expected bodies: the text is trimmed at both ends, split only on '\n', and lines that hold
    // nothing but white space are skipped. Other lines are kept verbatim, so
    // "{\"a\":1}\r\n{\"b\":2}\r\n" keeps the inner "\r" on the first element but loses the final
    // one, and "1\n  2" keeps the two leading spaces.
    const std::vector<Case> cases = {
        {"", "[]"},
        {" \t\r\n\v\f", "[]"},
        {"{\"a\":1}\n{\"b\":2}\n", "[{\"a\":1},{\"b\":2}]"},
        {"\n\n{\"a\":1}\n\n  \n{\"b\":2}", "[{\"a\":1},{\"b\":2}]"},  // blank lines skipped
        {"{\"a\":1}\r\n{\"b\":2}\r\n", "[{\"a\":1}\r,{\"b\":2}]"},   // CR inside stays
        {"1\n\r\n2", "[1,2]"},
        {"  {\"a\": 1}  ", "[{\"a\": 1}]"},
        {"1\n  2", "[1,  2]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_telemetry_body(c.text), c.body) << testing::PrintToString(c.text);
    }
}

TEST(TelemetryDaemon, WithoutStateDirectoryReturnsMinusOne) {
    const char* argv[] = {"telemetry"};
    EXPECT_EQ(morvek::daemons::run_telemetry_daemon(1, argv), -1);
}

TEST(TelemetryDaemon, DefaultsAreTheProductionValues) {
    const TelemetrySettings settings;
    EXPECT_EQ(settings.quiet_period, 60s);
    EXPECT_EQ(settings.poll_interval, 12s);
    EXPECT_EQ(settings.base_url.rfind("https://", 0), 0u);
}

TEST(TelemetryDaemon, MissingLogWaitsTheQuietPeriodAndCreatesNothing) {
    TempDir dir;
    const auto start = Clock::now();
    // A missing log still returns -1, but only after the 300 ms quiet period. The pid file is
    // created, and no log file is.
    EXPECT_EQ(run(dir, unreachable(300ms)), -1);
    EXPECT_GE(seconds_since(start), 0.3);
    EXPECT_FALSE(fs::exists(dir.path() / "telemetry.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "telemetry.pid"));
}

TEST(TelemetryDaemon, FailedUploadLeavesTheLogUnchanged) {
    TempDir dir;
    // The literal uses the s suffix so that the NUL byte and the tail after it are written and
    // compared too.
    write_file(dir.path() / "telemetry.log", "{\"a\":1}\n\0tail\n"s);
    EXPECT_EQ(run(dir, unreachable(50ms)), -1);
    EXPECT_EQ(read_file(dir.path() / "telemetry.log"), "{\"a\":1}\n\0tail\n"s);
}

TEST(TelemetryDaemon, LargeLogIsSentWithoutWaiting) {
    TempDir dir;
    // One byte over the trigger, its one line complete.
    write_file(dir.path() / "telemetry.log", std::string(morvek::daemons::telemetry_size_trigger, '1') + "\n");
    const auto start = Clock::now();
    EXPECT_EQ(run(dir, unreachable(10s)), -1);
    EXPECT_LT(seconds_since(start), 5.0);
}

TEST(TelemetryDaemon, LogAtExactlyTheTriggerSizeWaits) {
    TempDir dir;
    // Exactly the trigger size, with no newline, is not over it, so the run waits out the 400 ms
    // quiet period.
    write_file(dir.path() / "telemetry.log", std::string(morvek::daemons::telemetry_size_trigger, '1'));
    const auto start = Clock::now();
    EXPECT_EQ(run(dir, unreachable(400ms)), -1);
    EXPECT_GE(seconds_since(start), 0.4);
}

TEST(TelemetryDaemon, ModificationTimeInTheFuturePostponesTheUpload) {
    TempDir dir;
    const fs::path log = dir.path() / "telemetry.log";
    write_file(log, "1\n");
    // The log's time is set 500 ms ahead; with a 200 ms quiet period, the wait must last at least
    // 0.7 s, so quiet is counted from the modification time.
    fs::last_write_time(log, fs::file_time_type::clock::now() + 500ms);
    const auto start = Clock::now();
    EXPECT_EQ(run(dir, unreachable(200ms)), -1);
    EXPECT_GE(seconds_since(start), 0.7);
}

TEST(TelemetryDaemon, SecondCallInTheSameProcessIsRefused) {
    TempDir dir;
    EXPECT_EQ(run(dir, unreachable(10ms)), -1);
    // The first run returns -1; a second run in the same process returns 1.
    EXPECT_EQ(run(dir, unreachable(10ms)), 1);
}

TEST(TelemetryDaemon, DirectoryAtTheLogPathIsRemoved) {
    TempDir dir;
    fs::create_directory(dir.path() / "telemetry.log");
    EXPECT_EQ(run(dir, unreachable(50ms)), -1);
    EXPECT_FALSE(fs::exists(dir.path() / "telemetry.log"));
}

TEST(TelemetryDaemon, FifoAtTheLogPathIsRemovedWithoutBlocking) {
    TempDir dir;
    const fs::path log = dir.path() / "telemetry.log";
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    EXPECT_EQ(run(dir, unreachable(50ms)), -1);
    // symlink_status checks the path itself, so the test sees whether the FIFO entry was removed
    // without opening it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(log)));
}

TEST(TelemetryDaemon, UnreadableLogIsLeftInPlace) {
    TempDir dir;
    const fs::path log = dir.path() / "telemetry.log";
    write_file(log, "1\n");
    // Write-only permission makes the log unreadable for anyone but root.
    fs::permissions(log, fs::perms::owner_write);
    // Root reads everything: run as nobody, in a directory anyone may write.
    fs::permissions(dir.path(), fs::perms::all);
    morvek::testing::DaemonProcess child([&] {
        // If the privilege drop fails, the child returns 100, which cannot match the expected -1.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            return 100;
        }
        return run(dir, unreachable(50ms));
    });
    EXPECT_EQ(child.wait_for(10s), -1);
    // Read permission is restored so the test can confirm the content was left unchanged.
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(log), "1\n");
}

TEST(TelemetryDaemon, LogThatVanishesDuringTheWaitIsNoError) {
    TempDir dir;
    const fs::path log = dir.path() / "telemetry.log";
    write_file(log, "1\n");
    std::thread remover([&] {
        // The log disappears 100 ms into the 300 ms quiet period, and the run must still end with
        // -1.
        std::this_thread::sleep_for(100ms);
        fs::remove(log);
    });
    EXPECT_EQ(run(dir, unreachable(300ms)), -1);
    remover.join();
    EXPECT_FALSE(fs::exists(log));
}
