/*
 * Checks the relay daemon in three ways: how it reads its port from the environment, which
 * WebSocket origins it admits, and how it behaves when run end to end. start_relay runs
 * start_daemon inside a DaemonProcess, with MORVEK_STUDIO_PORT set and argv built as "relay", then
 * the state directory, then the options. wait_listening polls the port until it accepts, and
 * WsClient peers then connect: /library as the library side and any other path as the studio side.
 * RelayTimings shrinks the idle limit so the idle close, which only library activity postpones,
 * can be timed in seconds. wait_for then reports the daemon's result: 0 after an idle close, 1
 * when it cannot listen.
 */
#include "daemons/relay.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemons/tests/daemon_process.hpp"
#include "daemons/tests/temp_dir.hpp"
#include "daemons/tests/ws_client.hpp"

using morvek::daemons::RelayTimings;
using morvek::testing::DaemonProcess;
using morvek::testing::TempDir;
using morvek::testing::WsClient;
using morvek::testing::free_port;
using morvek::testing::wait_listening;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One row of the port table; a value of nullopt means the variable is unset, and name becomes the
// generated test's suffix.
struct PortCase {
    const char* name;
    std::optional<std::string> value;
    int port;
};

// Found by googletest through argument lookup, so a failing row is printed by its name instead of
// as raw bytes.
void PrintTo(const PortCase& c, std::ostream* out) { *out << c.name; }

class PortParsing : public testing::TestWithParam<PortCase> {};

// Starts a relay on `port` in a child process.
std::unique_ptr<DaemonProcess> start_relay(const TempDir& dir, int port,
                                           std::vector<std::string> options,
                                           RelayTimings timings) {
    return std::make_unique<DaemonProcess>([&dir, port, options, timings] {
        // The port goes in as a decimal string, so negative or out-of-range numbers reach the
        // daemon unchanged, as PortsOutsideTheTcpRangeFailToListen needs.
        setenv("MORVEK_STUDIO_PORT", std::to_string(port).c_str(), 1);
        std::vector<std::string> args{"relay", dir.path().string()};
        args.insert(args.end(), options.begin(), options.end());
        // argv holds pointers into the strings of args, so args must stay alive until start_daemon
        // returns.
        std::vector<const char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(arg.c_str());
        }
        // argv[1] is the state directory and argv[2] the first option; the option tests depend on
        // this position.
        return morvek::studio::start_daemon(static_cast<int>(argv.size()), argv.data(), timings);
    });
}

// Only the idle limit and check interval change. A 20 ms check means a due close is noticed within
// about 20 ms of the limit.
RelayTimings short_timings(std::chrono::milliseconds idle) {
    RelayTimings timings;
    timings.idle_limit = idle;
    timings.check_interval = 20ms;
    return timings;
}

// A relay that closes after `idle` without library activity, listening.
std::unique_ptr<DaemonProcess> start_closing_relay(const TempDir& dir, int port,
                                                   std::chrono::milliseconds idle) {
    auto relay = start_relay(dir, port, {"--close-automatically"}, short_timings(idle));
    // EXPECT rather than ASSERT, because googletest's fatal assertions only compile in functions
    // returning void.
    EXPECT_TRUE(wait_listening(port, 5s));
    return relay;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TEST_P(PortParsing, Table) { EXPECT_EQ(morvek::daemons::parse_port(GetParam().value), GetParam().port); }

// Expected readings, traced: "9000abc" stops at 'a' and gives 9000, and "80 81" stops at the space
// and gives 80. "0x10" reads the 0 and stops at x. "abc", "-" and "" have no digit, so they fall
// back to 8768. "2147483648" is one past INT_MAX and also falls back, while "-2147483648" fits as
// INT_MIN. "-5" is accepted here; the range is only enforced when listening.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortParsing,
    testing::Values(PortCase{"unset", std::nullopt, 8768}, PortCase{"empty", "", 8768},
                    PortCase{"plain", "9000", 9000}, PortCase{"trailing_letters", "9000abc", 9000},
                    PortCase{"letters", "abc", 8768}, PortCase{"leading_space_and_sign", " \t+42", 42},
                    PortCase{"negative", "-5", -5}, PortCase{"sign_only", "-", 8768},
                    PortCase{"eleven_digits", "12345678901", 8768},
                    PortCase{"int_max", "2147483647", INT_MAX},
                    PortCase{"past_int_max", "2147483648", 8768},
                    PortCase{"int_min", "-2147483648", INT_MIN},
                    PortCase{"hex_is_not_read", "0x10", 0},
                    PortCase{"space_inside", "80 81", 80}),
    [](const testing::TestParamInfo<PortCase>& info) { return std::string(info.param.name); });

TEST(OriginCheck, Table) {
    using morvek::daemons::origin_allowed;
    const std::optional<std::string> none;
    struct Case {
        std::optional<std::string> origin;
        std::optional<std::string> setting;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {none, none, true},  // native clients send no Origin
        {"http://localhost", none, true},
        {"http://localhost:5173", none, true},
        {"HTTPS://LocalHost:443", none, true},
        {"http://127.0.0.1:8080", none, true},
        {"https://[::1]:3000", none, true},
        {"http://localhost.evil.example", none, false},
        {"http://127.0.0.1.evil.example", none, false},
        {"http://localhost:", none, false},
        {"http://localhost:80/path", none, false},
        {"ws://localhost", none, false},
        {"null", none, false},
        {"", none, false},
        {"http://evil.example", none, false},
        {"http://evil.example", std::string("http://evil.example"), true},
        {"http://evil.example", std::string(" http://a.example , HTTP://Evil.Example "), true},
        {"http://evil.example", std::string("http://evil.example:8080"), false},
        {"http://evil.example", std::string("*"), true},
        {"http://evil.example", std::string(""), false},
        {"null", std::string("a,,*"), true},
    };
    for (const Case& c : cases) {
        // The message names the origin and the setting, so a failing row can be found in the
        // table.
        EXPECT_EQ(origin_allowed(c.origin, c.setting), c.allowed)
            << c.origin.value_or("<none>") << " with " << c.setting.value_or("<unset>");
    }
}

TEST(Relay, WithoutStateDirectoryReturnsMinusOne) {
    const char* argv[] = {"relay"};
    EXPECT_EQ(morvek::studio::start_daemon(1, argv), -1);
    // argc 0 with a null argv must also give -1, so argc has to be checked before argv is read.
    EXPECT_EQ(morvek::studio::start_daemon(0, nullptr), -1);
}

TEST(Relay, ClosesAfterIdleLimitWithoutLibraryClients) {
    TempDir dir;
    const int port = free_port();
    const auto start = Clock::now();
    auto relay = start_relay(dir, port, {"--close-automatically"}, short_timings(300ms));
    ASSERT_TRUE(wait_listening(port, 5s));
    EXPECT_EQ(relay->wait_for(5s), 0);
    // The exit must not come before the 300 ms limit measured from launch, and afterwards the port
    // must be closed.
    EXPECT_GE(seconds_since(start), 0.3);
    EXPECT_FALSE(wait_listening(port, 50ms));
}

TEST(Relay, OptionOnlyCountsAsThirdItem) {
    TempDir dir;
    const int port = free_port();
    // The option sits in argv[3] here instead of argv[2], so the relay must not close; no result
    // after 600 ms, six times the 100 ms limit, shows it is still running.
    auto relay = start_relay(dir, port, {"other", "--close-automatically"}, short_timings(100ms));
    ASSERT_TRUE(wait_listening(port, 5s));
    EXPECT_FALSE(relay->wait_for(600ms).has_value());
}

TEST(Relay, LibraryTrafficKeepsItAliveAndTheCloseReachesEveryConnection) {
    TempDir dir;
    const int port = free_port();
    auto relay = start_closing_relay(dir, port, 1500ms);
    WsClient studio;
    WsClient library;
    // A path other than /library connects as the studio peer and receives what the library sends.
    ASSERT_TRUE(studio.connect(port, "/any/path"));
    ASSERT_TRUE(library.connect(port, "/library"));
    // 25 sends 100 ms apart last 2.5 s, well past the 1.5 s limit, so only this traffic can keep
    // the relay up.
    for (int i = 0; i < 25; ++i) {  // 2.5 s of library messages, one per 100 ms
        ASSERT_TRUE(library.send("tick " + std::to_string(i), true));
        const auto received = studio.read();
        ASSERT_FALSE(received.error) << received.error.message();
        EXPECT_EQ(received.data, "tick " + std::to_string(i));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(relay->running());
    const auto quiet_from = Clock::now();
    EXPECT_EQ(relay->wait_for(10s), 0);
    // quiet_from comes about 100 ms after the last tick because of the final sleep, so the close
    // is due about 1.4 s later; 1.3 leaves room for scheduling.
    EXPECT_GE(seconds_since(quiet_from), 1.3);
    // Closed with the server: TCP close, no close frame.
    EXPECT_TRUE(studio.read(2s).error);
    EXPECT_TRUE(library.read(2s).error);
}

TEST(Relay, RefusedLibraryClientStillCountsAsActivity) {
    TempDir dir;
    const int port = free_port();
    auto relay = start_closing_relay(dir, port, 1500ms);
    std::this_thread::sleep_for(1000ms);
    WsClient library;
    // At 1.0 s the library connect is refused because no studio peer exists, yet the attempt must
    // restart the idle count.
    EXPECT_FALSE(library.connect(port, "/library"));  // no studio peer yet
    const auto refused_at = Clock::now();
    std::this_thread::sleep_for(1000ms);  // past the limit counted from the start
    EXPECT_TRUE(relay->running());
    EXPECT_EQ(relay->wait_for(10s), 0);
    // Worked timing: the refusal comes at about 1.0 s, so the close is due near 2.5 s from start
    // rather than 1.5 s. At 2.0 s the relay is still up, and it exits at least 1.4 s after the
    // refusal.
    EXPECT_GE(seconds_since(refused_at), 1.4);
}

TEST(Relay, ListenFailureReturnsOnePromptly) {
    TempDir dir;
    boost::asio::io_context io;
    morvek::testing::tcp::acceptor holder(
        io, {boost::asio::ip::make_address("127.0.0.1"), 0});  // listening, no reuse
    // Binding port 0 lets the system choose a port, and holder keeps listening on it for the whole
    // test, so the relay's own listen on that port fails.
    const int port = holder.local_endpoint().port();
    RelayTimings slow;  // a long check interval must not delay the return
    slow.check_interval = 30s;
    const auto start = Clock::now();
    auto relay = start_relay(dir, port, {"--close-automatically"}, slow);
    // With a 30 s check interval, a result of 1 within 5 s shows that the listen failure returns
    // without waiting for a check.
    EXPECT_EQ(relay->wait_for(5s), 1);
    EXPECT_LT(seconds_since(start), 5.0);
}

TEST(Relay, PortsOutsideTheTcpRangeFailToListen) {
    // 0, -1, 65536 and 70000 all lie outside 1 to 65535, and each must give 1. Each run gets a
    // fresh state directory.
    for (int port : {0, -1, 65536, 70000}) {
        TempDir dir;
        auto relay = start_relay(dir, port, {}, {});
        EXPECT_EQ(relay->wait_for(5s), 1) << port;
    }
}

TEST(Relay, SecondRelayOnTheSamePortFailsToListen) {
    TempDir first_dir;
    TempDir second_dir;
    const int port = free_port();
    // The two relays use separate state directories, so the second one's failure comes from the
    // port alone.
    auto first = start_relay(first_dir, port, {}, {});
    ASSERT_TRUE(wait_listening(port, 5s));
    auto second = start_relay(second_dir, port, {}, {});
    EXPECT_EQ(second->wait_for(5s), 1);
    EXPECT_TRUE(first->running());
}

TEST(Relay, SlowPeerHasMessagesDroppedInsteadOfQueued) {
    TempDir dir;
    const int port = free_port();
    auto relay = start_relay(dir, port, {}, {});
    ASSERT_TRUE(wait_listening(port, 5s));
    WsClient studio;
    WsClient library;
    // The studio socket gets a 4096-byte receive buffer and is not read while the library sends,
    // so the relay's writes to it back up.
    ASSERT_TRUE(studio.connect(port, "/", 4096));  // small buffer, and it does not read
    ASSERT_TRUE(library.connect(port, "/library"));
    const std::string chunk(16 * 1024, 'x');
    // 2000 frames of 16 KiB each, all of which must be accepted within the 10 s send limit, so the
    // relay keeps reading the sender while the receiver is stalled.
    const int sent = 2000;  // 32 MiB in all
    for (int i = 0; i < sent; ++i) {
        ASSERT_TRUE(library.send(chunk, false)) << i;  // the relay keeps reading the sender
    }
    ASSERT_TRUE(library.send("last", true));
    int received = 0;
    // The studio side drains until 1 s passes with nothing arriving. Fewer than 1000 of the 2001
    // messages arriving shows that most were dropped.
    for (;;) {
        const auto message = studio.read(1s);
        if (message.timed_out || message.error) {
            break;
        }
        ++received;
    }
    EXPECT_GT(received, 0);
    EXPECT_LT(received, sent / 2);
    EXPECT_TRUE(relay->running());
}

// What the peers do while the idle close is due. Studio traffic is no library
// activity, and no peer, whether it keeps sending or never reads, may hold up
// the shutdown.
struct PeerLoad {
    const char* name;
    std::size_t studio_message;  // bytes per studio message, 0: none
    std::chrono::milliseconds pause;
    bool blocked_write;  // the library floods the studio peer, which never reads
};

void PrintTo(const PeerLoad& load, std::ostream* out) { *out << load.name; }

class StudioTraffic : public testing::TestWithParam<PeerLoad> {};

// The idle limit is 400 ms, and the studio peer connects with a small buffer and never reads.
// Whatever the load, the relay must exit with 0 within 3 s of launch.
TEST_P(StudioTraffic, DoesNotKeepItAliveNorHoldTheClose) {
    const PeerLoad& load = GetParam();
    TempDir dir;
    const int port = free_port();
    const auto start = Clock::now();
    auto relay = start_closing_relay(dir, port, 400ms);
    WsClient studio;
    ASSERT_TRUE(studio.connect(port, "/", 4096));  // never reads
    if (load.blocked_write) {
        // The library peer goes out of scope at the end of this block, so its flood happens before
        // the studio loop starts.
        WsClient library;
        ASSERT_TRUE(library.connect(port, "/library"));
        // 40 chunks of 60 KiB, each below the drop limit, fill the studio peer's unread socket, so
        // the relay's write to it stays blocked.
        const std::string chunk(60 * 1024, 'x');  // below the drop limit
        for (int i = 0; i < 40; ++i) {
            ASSERT_TRUE(library.send(chunk, false));
        }
    }
    const std::string payload(load.studio_message, 'f');
    // The loop ends when the relay stops, when 5 s pass, or when a send cannot finish within 1 s.
    while (relay->running() && seconds_since(start) < 5) {
        // An empty payload, as in the blocked-write case, skips sending and only sleeps.
        if (!payload.empty() && !studio.send(payload, false, 1s)) {
            break;
        }
        std::this_thread::sleep_for(load.pause);
    }
    EXPECT_EQ(relay->wait_for(5s), 0);
    EXPECT_LT(seconds_since(start), 3.0);
}

INSTANTIATE_TEST_SUITE_P(
    Loads, StudioTraffic,
    testing::Values(PeerLoad{"small_messages", 5, 50ms, false},
                    PeerLoad{"flood", 8, 1ms, false},
                    PeerLoad{"large_messages", 1024 * 1024, 1ms, false},
                    PeerLoad{"blocked_write_to_the_studio_peer", 0, 1ms, true}),
    [](const testing::TestParamInfo<PeerLoad>& info) { return std::string(info.param.name); });
