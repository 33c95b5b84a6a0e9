// The Studio connection against a small in-process WebSocket peer on loopback.

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <morvek/error.hpp>
#include <morvek/robots.hpp>
#include <morvek/studio.hpp>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ip::tcp;
using nlohmann::json;
using morvek::Studio;

// Accepts one library client. `answer` maps each frame received to the
// frames sent back; `reading` false makes a peer that stops
// reading after the handshake.
class Peer {
public:
    // The default answer sends nothing back, so a test that does not set `answer` only sees its
    // own frames through `next`.
    std::function<std::vector<std::string>(const std::string&)> answer = [](const std::string&) {
        return std::vector<std::string>();
    };
    // False makes the peer accept the TCP connection but never answer the WebSocket upgrade, so
    // the client's wait ends only by its timeout or by the wait hook.
    bool handshake = true;
    bool reading = true;

    // Binding to loopback port 0 lets the system pick a free port, which `port()` reports. The
    // acceptor listens from construction, so a client can connect before the serve thread reaches
    // accept.
    Peer() : acceptor_(io_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)) {}
    // Each step unblocks one place serve may be stuck in: shutting the listening socket ends
    // accept, shutting the client socket ends a blocking read, and the notify wakes idle. Only
    // then can join return.
    ~Peer() {
        // Set before the notify, so idle's predicate sees it once woken.
        stop_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        // fd_ stays -1 until serve has accepted; it is atomic because serve writes it on its own
        // thread.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        stopped_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void start() { thread_ = std::thread([this] { serve(); }); }

    // Returns the frames the peer received in arrival order, waiting up to `wait` for one; nullopt
    // if none came in time.
    std::optional<std::string> next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, wait, [&] { return !frames_.empty(); })) return std::nullopt;
        std::string frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }

private:
    // Runs on the peer's thread and accepts exactly one connection, then either idles or reads
    // frames until a read error or stop_.
    void serve() {
        beast::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        fd_ = socket.native_handle();
        // The accepted socket is a local of serve, so idling here keeps the connection open while
        // never sending a handshake reply.
        if (!handshake) return idle();
        websocket::stream<tcp::socket> ws(std::move(socket));
        // The peer takes frames up to the client's own cap, so a refusal of an oversized frame
        // must come from the client side.
        ws.read_message_max(Studio::max_frame_bytes);
        ws.accept(ec);
        // Both a failed handshake and `reading` false hold the connection open with no reader, so
        // data the client sends piles up unread.
        if (ec || !reading) return idle();
        // Clearing the buffer each round makes each text exactly one received message.
        for (beast::flat_buffer buffer; !stop_; buffer.clear()) {
            ws.read(buffer, ec);
            // Any read error ends the loop, including the one the destructor's shutdown causes.
            if (ec) return;
            std::string text = beast::buffers_to_string(buffer.data());
            // Replies are computed first, the frame is then made visible to `next`, and the
            // replies go out in the order `answer` returned them; write errors are not checked.
            const std::vector<std::string> replies = answer(text);
            {
                std::lock_guard lock(mutex_);
                frames_.push_back(std::move(text));
            }
            arrived_.notify_all();
            for (const std::string& reply : replies) ws.write(net::buffer(reply), ec);
        }
    }

    // Parks the thread until the destructor sets stop_, keeping serve's socket or stream alive
    // meanwhile.
    void idle() {
        std::unique_lock lock(mutex_);
        stopped_.wait(lock, [&] { return stop_.load(); });
    }

    net::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> fd_{-1};
    std::mutex mutex_;
    // arrived_ wakes `next` on a new frame; stopped_ wakes idle at destruction.
    std::condition_variable arrived_, stopped_;
    std::deque<std::string> frames_;
};

// Starts the peer, points a Studio at its port and connects with the same timeout used to
// construct it. The EXPECT records a failed connect without stopping the test.
std::unique_ptr<Studio> connected(Peer& peer, double timeout = 2.0) {
    peer.start();
    auto studio = std::make_unique<Studio>(true, false, timeout);
    studio->port = peer.port();
    EXPECT_TRUE(studio->reconnect(timeout));
    return studio;
}

// The peer records frames in the order they were sent. The expected JSON shows set_material
// sending the name with "Material" appended and reset sending an empty data string.
TEST(StudioTest, ActionFrameReachesThePeer) {
    Peer peer;
    auto studio = connected(peer);
    ASSERT_TRUE(studio->is_connected());
    ASSERT_TRUE(studio->run_action(Studio::Events::set_material("Red", nullptr)));
    ASSERT_TRUE(studio->run_action(Studio::Events::reset()));
    EXPECT_EQ(json::parse(*peer.next()),
              (json{{"action", "set-material"}, {"commands", {{{"data", "RedMaterial"}}}}}));
    EXPECT_EQ(json::parse(*peer.next()), (json{{"action", "reset"}, {"commands", {{{"data", ""}}}}}));
}

// Events added out of time order go out as one "run-events" frame sorted by time, with the two
// events at 1.0 keeping the order they were added (a before b). The speedup set on the Studio is
// copied into the frame.
TEST(StudioTest, EventsGoAsOneFrameInTimeOrder) {
    Peer peer;
    auto studio = connected(peer);
    studio->speedup = 2.0;
    Studio::Events events;
    events.add(1.0, Studio::Events::remove_by_name("a"));
    events.add(1.0, Studio::Events::remove_by_name("b"));
    events.add(0.5, Studio::Events::remove_by_name("c"));
    ASSERT_TRUE(studio->run_events(events));
    const json frame = json::parse(*peer.next());
    EXPECT_EQ(frame["action"], "run-events");
    EXPECT_EQ(frame["speedup"], 2.0);
    EXPECT_EQ(frame["loop_forever"], false);
    std::vector<std::pair<double, std::string>> order;
    for (const json& event : frame["events"])
        order.emplace_back(event["time"], event["action"]["commands"][0]["data"]);
    EXPECT_EQ(order, (std::vector<std::pair<double, std::string>>{{0.5, "c"}, {1.0, "a"}, {1.0, "b"}}));
    EXPECT_THROW(events.add(std::nan(""), Studio::Events::reset()), std::invalid_argument);
}

// The peer sends three frames: one without the key, one that is not JSON, then the reply.
// get_from_action must skip the first two and return the object under "joint-position".
TEST(StudioTest, ReplyIsReturnedByKey) {
    Peer peer;
    peer.answer = [](const std::string& text) {
        if (json::parse(text)["action"] != "get-joint-position") return std::vector<std::string>();
        // An unrelated frame first: it must not be taken for the reply.
        return std::vector<std::string>{json{{"other", 1}}.dump(), "not json",
                                        json{{"joint-position", {{"value", {1, 2.5}}}}}.dump()};
    };
    auto studio = connected(peer);
    const json reply = studio->get_from_action(Studio::Events::get_joint_position(nullptr), "joint-position");
    EXPECT_EQ(reply, (json{{"value", {1, 2.5}}}));
}

TEST(StudioTest, SilentPeerEndsTheWaitWithAClearError) {
    Peer peer;
    auto studio = connected(peer, 0.2);
    try {
        studio->get_from_action(Studio::Events::get_joint_position(nullptr), "joint-position");
        FAIL() << "no error";
    } catch (const morvek::MorvekError& error) {
        EXPECT_NE(std::string(error.what()).find("no reply \"joint-position\" from Studio"), std::string::npos);
    }
}

// A Studio never connected refuses to send and throws on a request. Ports 0, -1 and 65536 are all
// outside 1 to 65535, and reconnect fails for each.
TEST(StudioTest, NothingIsSentWithoutConnection) {
    Studio studio(true, false, 0.2);
    EXPECT_FALSE(studio.is_connected());
    EXPECT_FALSE(studio.run_action(Studio::Events::reset()));
    EXPECT_THROW(studio.get_from_action(Studio::Events::get_joint_position(nullptr), "joint-position"),
                 morvek::MorvekError);
    for (int port : {0, -1, 65536}) {
        studio.port = port;
        EXPECT_FALSE(studio.reconnect(0.2)) << port;
    }
}

// The TCP connect succeeds but the handshake never comes, so reconnect gives up after 0.2 s and
// leaves the Studio disconnected.
TEST(StudioTest, PeerThatNeverAnswersTheHandshake) {
    Peer peer;
    peer.handshake = false;
    peer.start();
    Studio studio(true, false, 0.2);
    studio.port = peer.port();
    EXPECT_FALSE(studio.reconnect(0.2));
    EXPECT_FALSE(studio.is_connected());
}

// The byte 0xff is not valid UTF-8. It reaches the peer as U+FFFD (EF BF BD), and the action still
// succeeds.
TEST(StudioTest, BytesThatAreNotUtf8AreReplacedNotThrown) {
    Peer peer;
    auto studio = connected(peer);
    EXPECT_TRUE(studio->run_action(Studio::Events::remove_by_name("a\xff")));
    EXPECT_EQ(json::parse(*peer.next())["commands"][0]["data"], "a\xef\xbf\xbd");
}

// A name of max_frame_bytes characters exceeds the cap once the JSON around it is added. The next
// frame the peer receives is the small one, so the big one never went out and the connection stays
// usable.
TEST(StudioTest, OversizedFrameIsRefused) {
    Peer peer;
    auto studio = connected(peer);
    const std::string big(Studio::max_frame_bytes, 'x');
    EXPECT_FALSE(studio->run_action(Studio::Events::remove_by_name(big)));
    EXPECT_TRUE(studio->run_action(Studio::Events::remove_by_name("small")));
    EXPECT_EQ(json::parse(*peer.next())["commands"][0]["data"], "small");
}

// A peer that stops reading: sends are refused once the queue is full
// instead of blocking, and destroying the connection does not hang.
TEST(StudioTest, PeerThatStopsReading) {
    Peer peer;
    peer.reading = false;
    auto studio = connected(peer);
    // Chunks of 1 MiB, at most 256 of them, fill the socket buffers and the send queue; the loop
    // stops at the first refusal.
    const std::string chunk(1 << 20, 'x');
    bool refused = false;
    for (int i = 0; i < 256 && !refused; ++i) refused = !studio->run_action(Studio::Events::remove_by_name(chunk));
    EXPECT_TRUE(refused);
    // Destroying the connection while the peer still does not read must return rather than block.
    studio.reset();
}

// Waits are slices: the hook between them may end a wait that would
// otherwise last as long as the timeout.
class WaitHook {
public:
    // Installs a static hook that counts its calls and throws once calls exceeds
    // calls_before_throw. For example, WaitHook(3) lets three calls pass and throws on the fourth,
    // leaving calls at 4. The hook captures this, so the object must outlive every wait it covers.
    explicit WaitHook(int calls_before_throw) {
        Studio::between_wait_slices = [this, calls_before_throw] {
            if (++calls > calls_before_throw) throw std::runtime_error("interrupted");
        };
    }
    // Clearing the hook lets later tests wait without it.
    ~WaitHook() { Studio::between_wait_slices = nullptr; }
    int calls = 0;
};

TEST(StudioTest, TimeoutsThatNothingCouldEndAreRefused) {
    // NaN, both infinities and a negative value are refused by the constructor and by reconnect
    // alike, while 1e300 is accepted in the tests below.
    for (double timeout : {std::nan(""), HUGE_VAL, -HUGE_VAL, -0.1}) {
        EXPECT_THROW(Studio(true, false, timeout), std::invalid_argument) << timeout;
        Studio studio(true, false, 0.1);
        EXPECT_THROW(studio.reconnect(timeout), std::invalid_argument) << timeout;
    }
}

TEST(StudioTest, TheHookEndsAWaitForAHandshake) {
    Peer peer;
    peer.handshake = false;
    peer.start();
    Studio studio(true, false, 0.2);
    studio.port = peer.port();
    WaitHook hook(3);
    // A 1e300 s handshake wait could not end by its timeout. The hook's throw on its fourth call
    // ends it and passes out of reconnect.
    EXPECT_THROW(studio.reconnect(1e300), std::runtime_error);
    EXPECT_EQ(hook.calls, 4);
    EXPECT_FALSE(studio.is_connected());
}

TEST(StudioTest, TheHookEndsAWaitForAReply) {
    Peer peer;
    // The peer never answers. The hook throws on its third call, and the connection stays up after
    // the interrupted wait.
    auto studio = connected(peer, 1e300);
    WaitHook hook(2);
    EXPECT_THROW(studio->get_from_action(Studio::Events::get_joint_position(nullptr), "joint-position"),
                 std::runtime_error);
    EXPECT_EQ(hook.calls, 3);
    EXPECT_TRUE(studio->is_connected());
}

TEST(StudioTest, RepliesAreReadWithClearErrors) {
    Peer peer;
    peer.answer = [](const std::string& text) {
        const json frame = json::parse(text);
        // The first command's target holds the robot's name and picks the reply. A frame without a
        // target, such as the camera request, gets the camera reply with a number as its value.
        const json target = frame["commands"][0].value("target", "");
        if (target == "six") return std::vector<std::string>{R"({"joint-position": {"value": [1, 2, 3, 4, 5, 6]}})"};
        if (target == "one") return std::vector<std::string>{R"({"joint-position": {"value": [2.0]}})"};
        if (target == "abc") return std::vector<std::string>{R"({"joint-position": {"value": "abc"}})"};
        if (target == "five") return std::vector<std::string>{R"({"joint-position": 5})"};
        return std::vector<std::string>{R"({"camera-color-image": {"value": 1}})"};
    };
    auto studio = connected(peer);
    auto arm = [](const char* name) {
        auto robot = morvek::make_robot<morvek::robots::ABBIRB1200590>();
        robot->name = name;
        return robot;
    };
    // The robot has 6 degrees of freedom, as the first expected message says.
    EXPECT_EQ(studio->get_joint_position(arm("six")), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { studio->get_joint_position(arm("one")); },
         "the reply \"joint-position\" holds 1 values, the robot 'one' has 6 degrees of freedom"},
        {[&] { studio->get_joint_position(arm("abc")); },
         "the reply \"joint-position\" must hold a list of numbers as its \"value\", not string"},
        {[&] { studio->get_joint_position(arm("five")); },
         "the reply \"joint-position\" must be an object with the member \"value\", not number"},
        {[&] { studio->get_camera_image_encoded(morvek::CameraStream::Color, nullptr); },
         "the reply \"camera-color-image\" must hold a string as its \"value\", not number"},
    };
    // Each call must throw MorvekError with exactly its message; a call that returns records a
    // failure and the loop goes on.
    for (const auto& [call, message] : cases) {
        try {
            call();
            ADD_FAILURE() << "no error for " << message;
        } catch (const morvek::MorvekError& error) {
            EXPECT_EQ(error.message, message);
        }
    }
}

TEST(StudioTest, PayloadsThatAreNotFiniteAreRefused) {
    const double nan = std::nan("");
    // Each builder checks its numbers for finiteness: NaN, HUGE_VALF and -HUGE_VAL all throw, as
    // does an event time of HUGE_VAL.
    const std::function<void()> cases[] = {
        [&] { Studio::Events::set_joint_position({0.0, nan}, nullptr); },
        [&] { Studio::Events::set_io_signal("s", HUGE_VALF, nullptr); },
        [&] { Studio::Events::set_camera_depth_map({{1.0, -HUGE_VAL}}, 1.0f, 1.0f, nullptr); },
        [&] { Studio::Events::add_obstacle(morvek::Obstacle(morvek::Sphere{static_cast<float>(nan)})); },
        [&] { Studio::Events().add(HUGE_VAL, Studio::Events::remove_by_name("x")); },
    };
    for (const auto& call : cases) EXPECT_THROW(call(), std::invalid_argument);
    Studio studio(true, false, 0.1);
    studio.speedup = nan;
    // events_frame checks the Studio's speedup, so a NaN speedup throws even with no events.
    EXPECT_THROW(studio.events_frame({}, false), std::invalid_argument);
}

TEST(StudioTest, JointPositionSplitsOverArmsAndRefusesListsOfOtherLengths) {
    auto robot = morvek::make_robot<morvek::robots::ABBIRB1200590>();
    robot->name = "arm";
    const auto dof = robot->degrees_of_freedom;
    std::vector<double> values(dof, 0.5);
    // With one robot the values go out as one command targeting the robot's name and carrying all
    // dof values.
    const auto action = Studio::Events::set_joint_position(values, robot);
    ASSERT_EQ(action.commands.size(), 1u);
    EXPECT_EQ(action.commands[0].target, "arm");
    EXPECT_EQ(action.commands[0].data->size(), dof);
    // One short, one long and a very long list all throw, so only a length equal to the degrees of
    // freedom is taken.
    for (std::size_t wrong : {dof - 1, dof + 1, std::size_t{5'000'000}}) {
        values.resize(wrong);
        EXPECT_THROW(Studio::Events::set_joint_position(values, robot), std::invalid_argument) << wrong;
    }
    EXPECT_THROW(Studio::Events::add_robot(nullptr), std::invalid_argument);
    EXPECT_THROW(Studio::Events::add_camera(nullptr), std::invalid_argument);
}

}  // namespace
