#pragma once

// The WebSocket link to the relay's library route, run on its own thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace morvek::studio {

class Session;

// Replies arrive on the I/O thread and are handed to waiting callers by key.
// Only keys somebody waits for are kept, so unsolicited frames cannot pile up.
class Replies {
public:
    void expect(const std::string& key);
    void forget(const std::string& key);
    // The keys somebody waits for now.
    std::set<std::string> wanted() const;
    void deliver(const std::string& key, nlohmann::json value);
    void closed();
    // The next reply under `key`, or nothing at the deadline or when the
    // connection ends first.
    std::optional<nlohmann::json> wait(const std::string& key, std::chrono::steady_clock::time_point deadline,
                                       std::uint64_t generation);
    std::uint64_t generation() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> waiting_;
    std::map<std::string, std::deque<nlohmann::json>> ready_;
    std::uint64_t closures_ = 0;
};

class Connection {
public:
    Connection();
    ~Connection();  // closes the socket and joins the thread

    // Replaces any current session by a new one to 127.0.0.1:port, waiting
    // at most `timeout` for the handshake, in slices of `slice` with a call
    // of `between_slices` (when set) after each; what it throws ends the
    // attempt and is passed on.
    bool connect(std::uint16_t port, std::chrono::milliseconds timeout, std::chrono::milliseconds slice,
                 const std::function<void()>& between_slices);
    void disconnect();
    bool is_open() const;
    // Queues one text frame; false when closed or `max_queued` would be passed.
    bool send(std::string frame, std::size_t max_queued);

    Replies& replies() { return replies_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    Replies replies_;
    mutable std::mutex mutex_;
    std::shared_ptr<Session> session_;
    std::thread thread_;
};

}  // namespace morvek::studio
