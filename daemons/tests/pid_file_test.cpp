/*
 * Tests check_daemon_pid_file, which returns true when a daemon's start is refused and otherwise
 * leaves the caller's own pid in the file. The table cases seed the pid file with text built when
 * the test runs, then check both the verdict and what the file holds afterwards. The failure and
 * entry cases run the guard in a forked DaemonProcess where it changes process-wide limits or
 * could block on a FIFO. The concurrency case lines up eight forked starters with pipes and
 * requires exactly one of them to pass in every round.
 */
#include "daemons/pid_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemons/tests/daemon_process.hpp"
#include "daemons/tests/temp_dir.hpp"

namespace fs = std::filesystem;
using morvek::daemons::check_daemon_pid_file;
using morvek::testing::read_file;
using morvek::testing::write_file;
using namespace std::chrono_literals;

namespace {

// A pid that names no process: one of a child that has been reaped.
pid_t ended_pid() {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    // Reaping is what makes the pid name no process: an unreaped child would stay a zombie whose
    // pid still exists.
    waitpid(pid, nullptr, 0);
    return pid;
}

// The decimal form a passing guard must leave in the file, with nothing around it.
std::string own_pid() { return std::to_string(getpid()); }

// content is a function so that pids such as ended_pid() or getppid() are computed inside the test
// body, not when the suite is instantiated.
struct GuardCase {
    const char* name;
    std::optional<std::string> (*content)();  // none: no pid file
    bool refused;
};

// Lets gtest show the case name instead of raw bytes when a parameter is printed.
void PrintTo(const GuardCase& c, std::ostream* out) { *out << c.name; }

class PidFileGuard : public testing::TestWithParam<GuardCase> {};

}  // namespace

TEST_P(PidFileGuard, Table) {
    const GuardCase& c = GetParam();
    morvek::testing::TempDir dir;
    const fs::path path = dir.path() / "studio.pid";
    const std::optional<std::string> content = c.content();
    if (content) {
        write_file(path, *content);
    }
    // true means the start was refused.
    EXPECT_EQ(check_daemon_pid_file(path), c.refused);
    if (c.refused) {
        // A refused start must not overwrite the pid of the instance that owns the file.
        EXPECT_EQ(read_file(path), *content);  // left unchanged
    } else {
        EXPECT_EQ(read_file(path), own_pid());  // digits only, no newline
    }
}

// The live cases use getppid(), the runner's parent, which lives while the test runs, and pid 1
// always exists. "abc" after the digits still refuses, while "abc 1", "-1" and a value beyond 32
// bits all count as naming no process.
INSTANTIATE_TEST_SUITE_P(
    Cases, PidFileGuard,
    testing::Values(
        GuardCase{"no_file", [] { return std::optional<std::string>(); }, false},
        GuardCase{"stale_pid", [] { return std::optional(std::to_string(ended_pid())); }, false},
        GuardCase{"own_pid", [] { return std::optional(own_pid()); }, true},
        GuardCase{"live_pid_padded",
                  [] { return std::optional(" " + std::to_string(getppid()) + "\n"); }, true},
        GuardCase{"live_pid_with_trailing_text",
                  [] { return std::optional(std::to_string(getppid()) + "abc"); }, true},
        GuardCase{"pid_one", [] { return std::optional<std::string>("1"); }, true},
        GuardCase{"empty", [] { return std::optional<std::string>(""); }, false},
        GuardCase{"letters", [] { return std::optional<std::string>("abc 1"); }, false},
        GuardCase{"negative", [] { return std::optional<std::string>("-1"); }, false},
        GuardCase{"beyond_int32", [] { return std::optional<std::string>("99999999999"); },
                  false}),
    [](const testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

TEST(PidFileGuardRead, BlankDigitsNewlineIsRead) {
    // " 123\n" names pid 123: refused exactly when /proc/123 exists.
    morvek::testing::TempDir dir;
    const fs::path path = dir.path() / "telemetry.pid";
    write_file(path, " 123\n");
    // The expectation is taken from /proc, so the test holds whether or not pid 123 is running.
    EXPECT_EQ(check_daemon_pid_file(path), fs::exists("/proc/123/status"));
}

TEST(PidFileGuardFailure, MissingDirectoryRefuses) {
    morvek::testing::TempDir dir;
    const fs::path path = dir.path() / "missing" / "studio.pid";
    EXPECT_TRUE(check_daemon_pid_file(path));
    // The guard refuses without creating the missing directory.
    EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST(PidFileGuardFailure, UnwritableFileRefuses) {
    morvek::testing::TempDir dir;
    const fs::path path = dir.path() / "studio.pid";
    // A directory in place of the file cannot be written by anyone, root
    // included.
    fs::create_directory(path);
    EXPECT_TRUE(check_daemon_pid_file(path));
}

TEST(PidFileGuardFailure, FailingWriteRefuses) {
    morvek::testing::TempDir dir;
    const fs::path path = dir.path() / "studio.pid";
    // Runs in a child because the file-size limit and the ignored signal apply to the whole
    // process. SIGXFSZ must be ignored, or the write would kill the child instead of failing.
    morvek::testing::DaemonProcess child([&] {
        // Every write to a file fails (EFBIG) in this process.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit no_file_size{0, 0};
        setrlimit(RLIMIT_FSIZE, &no_file_size);
        return check_daemon_pid_file(path) ? 1 : 0;
    });
    // A killed child would give -100, and a hung one would give nothing, so only 1 shows a
    // refusal.
    EXPECT_EQ(child.wait_for(10s), 1);
}

// An entry that is not a regular file of its own is replaced by a new pid
// file: nothing it points to is created, read or written, and the guard
// never blocks.
struct EntryCase {
    const char* name;
    // Builds the entry at pid_file, possibly pointing at or linked to notes.txt in outside.
    void (*make)(const fs::path& pid_file, const fs::path& outside);
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class PidFileEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(PidFileEntry, IsReplacedWithoutTouchingWhatItPointsTo) {
    morvek::testing::TempDir state;
    morvek::testing::TempDir outside;
    const std::string notes = std::to_string(getppid());  // a live pid: followed, it would refuse
    write_file(outside.path() / "notes.txt", notes);
    const fs::path path = state.path() / "studio.pid";
    GetParam().make(path, outside.path());

    // A guard that blocked on the FIFO shows up as wait_for returning nothing, not as a hung test.
    morvek::testing::DaemonProcess child([&] { return check_daemon_pid_file(path) ? 1 : 0; });
    ASSERT_EQ(child.wait_for(10s), 0);  // passed, and did not block
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    // A count of 1 shows the hard-linked entry was replaced by a new file, not written through.
    EXPECT_EQ(fs::hard_link_count(path), 1u);
    const std::string pid = read_file(path);  // the child's
    EXPECT_TRUE(!pid.empty() && std::all_of(pid.begin(), pid.end(), ::isdigit)) << pid;
    std::vector<std::string> outside_names;
    for (const auto& entry : fs::directory_iterator(outside.path())) {
        outside_names.push_back(entry.path().filename().string());
    }
    // Only notes.txt may be there: the dangling link's target created.txt must not have been
    // created.
    EXPECT_EQ(outside_names, std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(read_file(outside.path() / "notes.txt"), notes);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PidFileEntry,
    testing::Values(
        EntryCase{"link_to_an_outside_file",
                  [](const fs::path& p, const fs::path& o) { fs::create_symlink(o / "notes.txt", p); }},
        EntryCase{"dangling_link",
                  [](const fs::path& p, const fs::path& o) { fs::create_symlink(o / "created.txt", p); }},
        EntryCase{"relative_link",
                  [](const fs::path& p, const fs::path& o) {
                      // The link text is relative, so it resolves against the state directory
                      // holding the link.
                      fs::create_symlink(fs::relative(o / "notes.txt", p.parent_path()), p);
                  }},
        EntryCase{"hard_link_to_an_outside_file",
                  [](const fs::path& p, const fs::path& o) { fs::create_hard_link(o / "notes.txt", p); }},
        EntryCase{"fifo", [](const fs::path& p, const fs::path&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

TEST(PidFileGuardConcurrency, OnlyOneOfManySimultaneousStartersPasses) {
    // Processes, not threads: a pid file naming the caller refuses the caller,
    // so only distinct processes show the race.
    morvek::testing::TempDir dir;
    const fs::path path = dir.path() / "studio.pid";
    // Twenty rounds, because a single round may not hit the race.
    for (int round = 0; round < 20; ++round) {
        fs::remove(path);
        int go[2];       // one byte per child starts the checks together
        int done[2];     // one byte per child that has checked
        int release[2];  // closed by the parent once all have checked
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(done), 0);
        ASSERT_EQ(pipe(release), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 8; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                close(done[0]);
                close(release[1]);
                char byte = 0;
                (void)!read(go[0], &byte, 1);
                const bool refused = check_daemon_pid_file(path);
                (void)!write(done[1], &byte, 1);
                (void)!read(release[0], &byte, 1);  // stay alive: a live owner
                _exit(refused ? 1 : 0);
            }
            children.push_back(pid);
        }
        close(go[0]);
        close(done[1]);
        close(release[0]);
        const std::string start(children.size(), 'x');
        // One byte per child, so each child's one-byte read returns and all eight check at about
        // the same moment.
        ASSERT_EQ(write(go[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
        close(go[1]);
        // All children must have checked before any is released, so the winner is still alive, and
        // its pid still live, while the others check.
        for (std::size_t checked = 0; checked < children.size(); ++checked) {
            char byte;
            ASSERT_EQ(read(done[0], &byte, 1), 1);
        }
        close(done[0]);
        // Closing the write end makes every child's blocked read return end-of-file, so they exit.
        close(release[1]);
        int passed = 0;
        for (pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            // Exit status 0 is a child whose check passed; refused children exit with 1.
            passed += WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        ASSERT_EQ(passed, 1) << "round " << round;
    }
}
