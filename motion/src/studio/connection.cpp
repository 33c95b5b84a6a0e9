#include "connection.hpp"

#include <atomic>
#include <future>
#include <set>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <morvek/studio.hpp>

#include "../support/json_reader.hpp"

namespace morvek::studio {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;

namespace detail::connection {

// Whether the frame `text` is a JSON object with a top-level key that
// `wanted` names, found without building any values: a frame that answers
// nothing is dropped before it is read into a tree. Stops at the first such
// key; false for anything that is not an object.
class WantedKeyScan : public nlohmann::json_sax<json> {
public:
    explicit WantedKeyScan(const std::set<std::string>& wanted) : wanted_(wanted) {}

    bool found() const { return found_; }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth_ <= json_reader::kMaxJsonDepth; }
    bool key(string_t& key) override {
        found_ = depth_ == 1 && wanted_.count(key) != 0;
        return !found_;  // found: no need to read on
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return depth_ != 0 && ++depth_ <= json_reader::kMaxJsonDepth; }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    const std::set<std::string>& wanted_;
    std::size_t depth_ = 0;
    bool found_ = false;
};

// The most a reply's values may take while read: a small multiple of the
// frame's size, so that a frame of values that each cost far more than
// their bytes (`{"key": [{},{},...]}`) is refused early.
std::size_t reply_memory(std::size_t frame_size) { return 64 * 1024 + 4 * frame_size; }

}  // namespace detail::connection

// One WebSocket connection. Every member but the atomics is touched on the
// I/O thread only.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(net::io_context& io, Replies& replies) : ws_(io), replies_(replies) {}

    void start(std::uint16_t port, std::chrono::milliseconds timeout, std::shared_ptr<std::promise<bool>> done) {
        auto self = shared_from_this();
        beast::get_lowest_layer(ws_).expires_after(timeout);
        const net::ip::tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
        beast::get_lowest_layer(ws_).async_connect(endpoint, [self, port, done](beast::error_code ec) {
            if (ec) return self->fail(done);
            self->ws_.read_message_max(Studio::max_frame_bytes);
            self->ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/library",
                                      [self, done](beast::error_code ec) {
                                          if (ec) return self->fail(done);
                                          beast::get_lowest_layer(self->ws_).expires_never();
                                          self->ws_.text(true);
                                          self->open_ = true;
                                          done->set_value(true);
                                          self->read();
                                      });
        });
    }

    bool open() const { return open_; }

    bool queue(std::string frame, std::size_t max_queued) {
        const std::size_t size = frame.size();
        if (!open_ || queued_bytes_.fetch_add(size) + size > max_queued) {
            queued_bytes_ -= size;
            return false;
        }
        net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
            self->outbox_.push_back(std::move(frame));
            if (self->outbox_.size() == 1) self->write();
        });
        return true;
    }

    // Closes the socket: pending operations end at once, whatever the peer does.
    void close() {
        open_ = false;
        beast::get_lowest_layer(ws_).close();
    }

private:
    void fail(const std::shared_ptr<std::promise<bool>>& done) {
        close();
        done->set_value(false);
    }

    void read() {
        ws_.async_read(inbox_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->close();
                self->replies_.closed();
                return;
            }
            self->take_frame();
            self->read();
        });
    }

    // Delivers the replies the frame in the inbox holds, then empties it. A
    // frame that is not one bounded JSON object, or that holds no key
    // somebody waits for, answers nothing and is never read into values.
    void take_frame() {
        namespace local = detail::connection;
        const auto data = inbox_.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        if (const std::set<std::string> wanted = replies_.wanted(); !wanted.empty()) {
            local::WantedKeyScan scan(wanted);
            json::sax_parse(text.begin(), text.end(), &scan, nlohmann::detail::input_format_t::json, false);
            json frame;
            try {
                if (scan.found()) frame = json_reader::parse(text, local::reply_memory(text.size()));
            } catch (const json_reader::Refused&) {
            }
            if (frame.is_object())
                for (auto& [key, value] : frame.items()) replies_.deliver(key, std::move(value));
        }
        inbox_.consume(inbox_.size());
        if (inbox_.capacity() > 64 * 1024) inbox_.shrink_to_fit();  // a large frame's buffer goes back
    }

    void write() {
        ws_.async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->queued_bytes_ -= self->outbox_.front().size();
            self->outbox_.pop_front();
            if (ec) {
                for (const std::string& frame : self->outbox_) self->queued_bytes_ -= frame.size();
                self->outbox_.clear();
                self->close();
                return;
            }
            if (!self->outbox_.empty()) self->write();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    Replies& replies_;
    beast::flat_buffer inbox_;
    std::deque<std::string> outbox_;
    std::atomic<bool> open_{false};
    std::atomic<std::size_t> queued_bytes_{0};
};

void Replies::expect(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (waiting_[key]++ == 0) ready_[key].clear();
}

void Replies::forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (--waiting_[key] == 0) {
        waiting_.erase(key);
        ready_.erase(key);
    }
}

std::set<std::string> Replies::wanted() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> keys;
    for (const auto& [key, count] : waiting_) keys.insert(key);
    return keys;
}

void Replies::deliver(const std::string& key, json value) {
    {
        std::lock_guard lock(mutex_);
        if (!waiting_.count(key)) return;
        ready_[key].push_back(std::move(value));
    }
    changed_.notify_all();
}

void Replies::closed() {
    {
        std::lock_guard lock(mutex_);
        ++closures_;
    }
    changed_.notify_all();
}

std::uint64_t Replies::generation() const {
    std::lock_guard lock(mutex_);
    return closures_;
}

std::optional<json> Replies::wait(const std::string& key, std::chrono::steady_clock::time_point deadline,
                                  std::uint64_t generation) {
    std::unique_lock lock(mutex_);
    auto& ready = ready_[key];
    changed_.wait_until(lock, deadline, [&] { return !ready.empty() || closures_ != generation; });
    if (ready.empty()) return std::nullopt;
    json value = std::move(ready.front());
    ready.pop_front();
    return value;
}

Connection::Connection() : work_(net::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

Connection::~Connection() {
    disconnect();
    work_.reset();
    thread_.join();
}

bool Connection::connect(std::uint16_t port, std::chrono::milliseconds timeout, std::chrono::milliseconds slice,
                         const std::function<void()>& between_slices) {
    disconnect();
    auto session = std::make_shared<Session>(io_, replies_);
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    net::post(io_, [session, port, timeout, done] { session->start(port, timeout, done); });
    // The stream's own expiry ends the attempt; the margin only covers a
    // busy I/O thread. Waited in slices, so that `between_slices` may end it.
    const auto give_up = std::chrono::steady_clock::now() + timeout + std::chrono::seconds(1);
    auto abandon = [&] { net::post(io_, [session] { session->close(); }); };
    try {
        while (result.wait_for(slice) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() >= give_up) {
                abandon();
                return false;
            }
            if (between_slices) between_slices();
        }
    } catch (...) {
        abandon();
        throw;
    }
    if (!result.get()) {
        abandon();
        return false;
    }
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
    return true;
}

void Connection::disconnect() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        session.swap(session_);
    }
    if (session) net::post(io_, [session] { session->close(); });
}

bool Connection::is_open() const {
    std::lock_guard lock(mutex_);
    return session_ && session_->open();
}

bool Connection::send(std::string frame, std::size_t max_queued) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    return session && session->queue(std::move(frame), max_queued);
}

}  // namespace morvek::studio
