#pragma once

#include <chrono>
#include <thread>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace morvek::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// A free TCP port on the loopback address (free when this returns).
inline int free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// Whether something accepts TCP connections on 127.0.0.1:port within `limit`.
inline bool wait_listening(int port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        asio::io_context io;
        tcp::socket socket(io);
        error_code ec;
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(port)),
                       ec);
        if (!ec) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A WebSocket client whose every operation is bounded by a time limit.
class WsClient {
public:
    struct Received {
        error_code error;  // set when the connection failed or closed
        bool timed_out = false;
        bool text = false;
        std::string data;
    };

    // Connects and performs the handshake on `path`; false when refused.
    bool connect(int port, const std::string& path, std::optional<int> receive_buffer = {},
                 std::chrono::milliseconds limit = 5s) {
        tcp::socket& socket = ws_.next_layer();
        socket.open(tcp::v4());
        if (receive_buffer) {
            socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
        }
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(port)));
        std::optional<error_code> result;
        ws_.async_handshake("127.0.0.1:" + std::to_string(port), path,
                            [&](error_code ec) { result = ec; });
        run(limit);
        return result && !*result;
    }

    bool send(const std::string& data, bool text, std::chrono::milliseconds limit = 10s) {
        ws_.text(text);
        std::optional<error_code> result;
        ws_.async_write(asio::buffer(data), [&](error_code ec, std::size_t) { result = ec; });
        run(limit);
        return result && !*result;
    }

    Received read(std::chrono::milliseconds limit = 5s) {
        Received received;
        beast::flat_buffer buffer;
        std::optional<error_code> result;
        ws_.async_read(buffer, [&](error_code ec, std::size_t) { result = ec; });
        if (!run(limit)) {
            received.timed_out = true;  // the stream is unusable after this
            return received;
        }
        received.error = *result;
        received.text = ws_.got_text();
        received.data = beast::buffers_to_string(buffer.data());
        return received;
    }

    websocket::stream<tcp::socket>& stream() { return ws_; }

private:
    // Runs the pending operation; false when it did not finish in time (the
    // socket is then closed so that the operation completes).
    bool run(std::chrono::milliseconds limit) {
        io_.restart();
        io_.run_for(limit);
        if (io_.stopped()) {
            return true;
        }
        error_code ignored;
        ws_.next_layer().close(ignored);
        io_.restart();
        io_.run();
        return false;
    }

    asio::io_context io_;
    websocket::stream<tcp::socket> ws_{io_};
};

}  // namespace morvek::testing
