// Load generator for the relay benchmark: one library client sends binary
// messages to a relay, `peers` studio peers receive them.
//
//   relay_load <port> <size> <peers> <seconds> <window> <deflate 0|1>
//
// The sender keeps at most `window` messages unreceived by the slowest peer,
// so a relay that drops above a backlog limit never has to. Each message
// carries its send time; every receipt is a latency sample. Prints one JSON
// object: messages sent, elapsed seconds, messages per second (each delivered
// to every peer), deliveries per second, and latency percentiles in
// microseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Sender and peers share one process and this steady clock, so a receipt time minus the send time
// carried in the message is a meaningful latency in nanoseconds.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each connection owns its own io_context and does only blocking calls on its stream, so each peer
// can be read from its own thread.
struct Connection {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};

    // Connects over loopback and disables Nagle's algorithm so small messages are not held back;
    // the path (here "/" or "/library") goes into the handshake, and reads accept messages up to
    // 64 MiB.
    void open(int port, const std::string& path, bool deflate) {
        ws.next_layer().connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        ws.next_layer().set_option(tcp::no_delay(true));
        if (deflate) {
            websocket::permessage_deflate option;
            option.client_enable = true;
            ws.set_option(option);
        }
        ws.read_message_max(64 * 1024 * 1024);
        ws.handshake("127.0.0.1:" + std::to_string(port), path);
    }
};

// The reader thread alone writes latencies_ns; main reads it only after joining that thread, while
// `received` is polled live through the atomic.
struct Peer : Connection {
    std::atomic<std::uint64_t> received{0};
    std::vector<std::int64_t> latencies_ns;
    std::thread reader;

    void read_all() {
        beast::flat_buffer buffer;
        for (;;) {
            boost::system::error_code ec;
            // The loop ends only on a read error, which the socket shutdown in main causes.
            ws.read(buffer, ec);
            if (ec) {
                return;
            }
            const std::int64_t arrived = now_ns();
            std::int64_t sent = 0;
            // A message shorter than 8 bytes gives no latency sample but still counts as received.
            if (buffer.size() >= sizeof sent) {
                std::memcpy(&sent, buffer.data().data(), sizeof sent);
                latencies_ns.push_back(arrived - sent);
            }
            buffer.consume(buffer.size());
            // Release pairs with the acquire load in slowest, so main sees the count rise once a
            // message is fully handled.
            received.fetch_add(1, std::memory_order_release);
        }
    }
};

// The minimum receipt count over all peers; with no peers it stays UINT64_MAX.
std::uint64_t slowest(const std::vector<std::unique_ptr<Peer>>& peers) {
    std::uint64_t least = UINT64_MAX;
    for (const auto& peer : peers) {
        least = std::min<std::uint64_t>(least, peer->received.load(std::memory_order_acquire));
    }
    return least;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s <port> <size> <peers> <seconds> <window> <deflate>\n",
                     argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    // At least 8 bytes, so the send timestamp always fits in the payload.
    const std::size_t size = std::max<std::size_t>(std::strtoull(argv[2], nullptr, 10), 8);
    const int peer_count = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    // At least 1; with 0, `sent - slowest >= window` would always hold and nothing would be sent.
    const std::uint64_t window = std::max<std::uint64_t>(std::strtoull(argv[5], nullptr, 10), 1);
    const bool deflate = std::atoi(argv[6]) != 0;

    try {
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < peer_count; ++i) {
            peers.push_back(std::make_unique<Peer>());
            peers.back()->open(port, "/", deflate);
        }
        Connection library;
        library.open(port, "/library", deflate);
        library.ws.binary(true);
        // Like the relay, the sender compresses only small messages.
        library.ws.compress(size < 16 * 1024);
        for (auto& peer : peers) {
            peer->reader = std::thread([p = peer.get()] { p->read_all(); });
        }

        std::string payload(size, 'x');
        std::uint64_t sent = 0;
        const std::int64_t start = now_ns();
        const std::int64_t stop = start + static_cast<std::int64_t>(seconds * 1e9);
        bool stalled = false;
        while (now_ns() < stop && !stalled) {
            const std::int64_t wait_from = now_ns();
            // Back-pressure: with window 4, sent 10 and the slowest peer at 6, the sender waits
            // until that peer reaches 7.
            while (sent - slowest(peers) >= window && !stalled) {
                // Two seconds with no progress ends sending and goes straight to the drain.
                stalled = now_ns() - wait_from > 2'000'000'000;  // a message was lost
                std::this_thread::yield();
            }
            if (stalled) {
                break;
            }
            const std::int64_t t = now_ns();
            // Only the first 8 bytes change per message; the rest stays 'x'.
            std::memcpy(payload.data(), &t, sizeof t);
            library.ws.write(asio::buffer(payload));
            ++sent;
        }
        const std::int64_t drain_from = now_ns();
        // Allows up to 5 s for the slowest peer to catch up; elapsed below includes this drain.
        while (slowest(peers) < sent && now_ns() - drain_from < 5'000'000'000) {
            std::this_thread::yield();
        }
        const double elapsed = (now_ns() - start) / 1e9;
        const std::uint64_t delivered = slowest(peers);

        for (auto& peer : peers) {
            boost::system::error_code ignored;
            // Shutting down the socket makes the blocking read fail, so read_all returns and join
            // can finish.
            peer->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
            peer->reader.join();
        }
        std::vector<std::int64_t> all;
        for (const auto& peer : peers) {
            all.insert(all.end(), peer->latencies_ns.begin(), peer->latencies_ns.end());
        }
        std::sort(all.begin(), all.end());
        const auto percentile = [&all](double p) {
            // Nearest-lower index: 1000 samples at p = 0.99 give index 989; the division turns ns
            // into µs.
            return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))] / 1e3;
        };
        // Rates use the slowest peer's count; `lost` is true when that peer got fewer than were
        // sent.
        std::printf(
            "{\"sent\": %llu, \"delivered\": %llu, \"elapsed\": %.3f, \"messages_per_s\": %.0f, "
            "\"deliveries_per_s\": %.0f, \"latency_us_p50\": %.1f, \"latency_us_p99\": %.1f, "
            "\"lost\": %s}\n",
            static_cast<unsigned long long>(sent), static_cast<unsigned long long>(delivered),
            elapsed, delivered / elapsed, delivered * peers.size() / elapsed, percentile(0.5),
            percentile(0.99), delivered < sent ? "true" : "false");
    } catch (const std::exception& error) {
        // Connection, handshake and write failures end here with code 1; a usage error gives 2.
        std::fprintf(stderr, "relay_load: %s\n", error.what());
        return 1;
    }
    return 0;
}
