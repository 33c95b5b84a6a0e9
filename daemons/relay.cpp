#include "daemons/relay.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "daemons/pid_file.hpp"
#include "daemons/util.hpp"
#include "module/core/env.hpp"
#include "module/core/log.hpp"
#include "morvek/text.hpp"

namespace morvek::daemons {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Everything runs on one io_context: its concrete executor spares the
// polymorphic executor's cost on every operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

namespace {

constexpr std::size_t max_message_size = 10 * 1024 * 1024;
constexpr std::size_t max_backpressure = 64 * 1024;
// The bytes of all messages held by the relay: those still being received
// and those some peer still has to be sent. A stalled peer pins each message
// queued for it, and a peer that sends part of a message (a compressed one:
// kilobytes that inflate to megabytes) and then waits pins that part; without
// a total a few dozen such peers would hold gigabytes.
constexpr std::size_t max_held_total = 64 * 1024 * 1024;
// Messages are received in steps of at most this much (inflated), so that
// the part received so far is counted as it grows.
constexpr std::size_t read_step = 64 * 1024;
// Buffers from this size on come straight from the system and go back to it
// when freed (`SystemPages`).
constexpr std::size_t large_buffer = 256 * 1024;
// Only messages shorter than this are sent compressed: deflating large ones
// costs the relay far more CPU than it saves on the links it serves.
constexpr std::size_t compression_limit = 16 * 1024;
constexpr std::uint32_t max_header_size = 4096;
constexpr std::uint64_t max_request_body = 64 * 1024;
constexpr auto websocket_idle_timeout = std::chrono::seconds(120);
constexpr auto http_idle_timeout = std::chrono::seconds(10);
constexpr auto accept_retry_delay = std::chrono::milliseconds(50);
constexpr int listen_backlog = 512;
constexpr const char* default_host = "127.0.0.1";
constexpr const char* listen_failure =
    "Could not open port for server. Is it already running?";

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether `text` starts with `prefix`, A-Z compared without case.
bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           text::equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Whether the client's permessage-deflate offer (the first one, which is the
// one answered) limits the relay's window to 8 bits. zlib cannot compress
// with a window that small: the answer would name 9, beyond the offer, which
// a strict client refuses. Such a client gets no compression instead.
bool offers_eight_bit_window(const http::request<http::string_body>& request) {
    const http::ext_list offers(request[http::field::sec_websocket_extensions]);
    for (const auto& offer : offers) {
        if (!beast::iequals(offer.first, "permessage-deflate")) {
            continue;
        }
        for (const auto& param : offer.second) {
            if (beast::iequals(param.first, "server_max_window_bits")) {
                std::string_view value(param.second.data(), param.second.size());
                while (value.size() > 1 && value.front() == '0') {
                    value.remove_prefix(1);  // read as a number, as the answer does
                }
                return value == "8";
            }
        }
        return false;
    }
    return false;
}

// State shared between the loop thread and the watchdog.
struct RunState {
    bool close_automatically = false;
    std::atomic<std::int64_t> last_activity{0};
    std::atomic<bool> stop_requested{false};
    std::mutex wake_mutex;
    std::condition_variable wake;
};

// Allocates buffers of `large_buffer` bytes and more with mmap and unmaps
// them when freed, smaller ones from the heap. Freed into the heap, message
// buffers of megabytes would mostly stay with the process (the heap is only
// trimmed at its top), and a relay that once served a burst would keep its
// peak for good.
template <class T>
struct SystemPages {
    using value_type = T;

    SystemPages() = default;
    template <class U>
    SystemPages(const SystemPages<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) {
            throw std::bad_alloc();
        }
        if (n * sizeof(T) < large_buffer) {
            return std::allocator<T>().allocate(n);
        }
        void* pages = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(pages);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < large_buffer) {
            std::allocator<T>().deallocate(p, n);
        } else {
            ::munmap(p, n * sizeof(T));
        }
    }

    friend bool operator==(const SystemPages&, const SystemPages&) { return true; }
    friend bool operator!=(const SystemPages&, const SystemPages&) { return false; }
};

using Buffer = beast::basic_flat_buffer<SystemPages<char>>;

// One message as received, shared by every peer it goes to. While any peer
// still has it queued (`holders`), its buffer counts towards the relay's
// total.
struct Message {
    Buffer payload;
    bool text = false;
    std::uint64_t since = 0;  // when its receipt began: which peer waits longest
    std::size_t holders = 0;
};
using SharedMessage = std::shared_ptr<Message>;

enum class Route { library, studio };

class Server;

// Every open socket of the server, so that closing the server reaches all.
class Connection {
public:
    explicit Connection(Server& server);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    virtual void force_close() = 0;

protected:
    Server& server_;
};

class WebSocketSession;

class Server {
public:
    Server(RunState& state, std::optional<std::string> allowed_origins)
        : state_(state),
          allowed_origins_(std::move(allowed_origins)),
          io_(1),
          acceptor_(io_.get_executor()),
          retry_timer_(io_.get_executor()) {}

    asio::io_context& io() { return io_; }

    bool listen(const std::string& host, int port) {
        if (port < 1 || port > 65535) {
            return false;
        }
        error_code ec;
        const auto address = asio::ip::make_address(host, ec);
        if (ec) {
            return false;
        }
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        acceptor_.open(endpoint.protocol(), ec);
        // Address reuse only (restarts across TIME_WAIT); never port reuse, so
        // a second relay on the same port fails instead of sharing traffic.
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(listen_backlog, ec);
        if (ec) {
            acceptor_.close(ec);
            return false;
        }
        accept();
        return true;
    }

    // Closes the listening socket and every connection (TCP close, no close
    // handshake); the loop then runs out of work. Runs on the loop thread.
    void close() {
        closing_ = true;
        error_code ec;
        acceptor_.close(ec);
        retry_timer_.cancel();
        const std::vector<Connection*> open(connections_.begin(), connections_.end());
        for (Connection* connection : open) {
            connection->force_close();
        }
    }

    bool closing() const { return closing_; }

    void note_library_activity() { state_.last_activity.exchange(now_ns()); }

    bool origin_ok(const http::request<http::string_body>& request) const {
        auto range = request.equal_range(http::field::origin);
        for (auto it = range.first; it != range.second; ++it) {
            if (!origin_allowed(std::string(it->value()), allowed_origins_)) {
                return false;
            }
        }
        return true;
    }

    bool has_studio_peers() const { return !studio_peers_.empty(); }

    // The peer sets are touched on the loop thread only (the watchdog merely
    // posts the close there), so they need no lock.
    void add_peer(WebSocketSession* session, Route route) { peers(route).insert(session); }
    void remove_peer(WebSocketSession* session, Route route) { peers(route).erase(session); }

    // Hands a received message, whose receipt began at `since`, to every
    // peer of the other route.
    void forward(Route from, Buffer& payload, bool text, std::uint64_t since);

    // The order of events that decides which peer has waited longest.
    std::uint64_t tick() { return ++ticks_; }

    // A peer queues or dequeues a message; its buffer counts towards the
    // total while some peer holds it.
    void hold(Message& message) {
        if (message.holders++ == 0) {
            held_bytes_ += message.payload.capacity();
        }
    }
    void release(Message& message) {
        if (--message.holders == 0) {
            held_bytes_ -= message.payload.capacity();
        }
    }

    // The part of a message a peer has received so far went from `before`
    // to `after` bytes.
    void count_received(std::size_t before, std::size_t after) {
        held_bytes_ = held_bytes_ - before + after;
    }

    // Keeps the bytes held within `max_held_total` once `bytes` more are
    // held: the peers that have waited longest are disconnected first.
    void make_room(std::size_t bytes);

    void add_connection(Connection* connection) { connections_.insert(connection); }
    void remove_connection(Connection* connection) { connections_.erase(connection); }

private:
    std::unordered_set<WebSocketSession*>& peers(Route route) {
        return route == Route::library ? library_peers_ : studio_peers_;
    }

    void accept();

    RunState& state_;
    const std::optional<std::string> allowed_origins_;
    std::unordered_set<WebSocketSession*> library_peers_;
    std::unordered_set<WebSocketSession*> studio_peers_;
    std::unordered_set<Connection*> connections_;
    std::size_t held_bytes_ = 0;
    std::uint64_t ticks_ = 0;
    bool closing_ = false;
    // After the sets: handlers still queued when the loop is left early (an
    // exception) hold sessions, which unregister as the io_context drops them.
    asio::io_context io_;
    Acceptor acceptor_;
    Timer retry_timer_;
};

Connection::Connection(Server& server) : server_(server) { server_.add_connection(this); }
Connection::~Connection() { server_.remove_connection(this); }

class WebSocketSession : public Connection,
                         public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(Server& server, Stream&& stream, Route route)
        : Connection(server), ws_(std::move(stream)), route_(route) {}

    ~WebSocketSession() override {
        leave();
        release_queue();
    }

    void start(http::request<http::string_body>&& request) {
        websocket::stream_base::timeout timeout;
        timeout.handshake_timeout = http_idle_timeout;
        timeout.idle_timeout = websocket_idle_timeout;
        timeout.keep_alive_pings = true;
        ws_.set_option(timeout);

        websocket::permessage_deflate deflate;
        deflate.server_enable = !offers_eight_bit_window(request);
        deflate.server_no_context_takeover = true;
        deflate.client_no_context_takeover = true;
        ws_.set_option(deflate);

        ws_.read_message_max(max_message_size);
        ws_.auto_fragment(false);

        request_ = std::move(request);
        ws_.async_accept(request_, [self = shared_from_this()](error_code ec) {
            self->on_accept(ec);
        });
    }

    // Whether a message sent now would be queued: not when more than the
    // backpressure limit is still unsent to this peer (it misses the message).
    bool accepts() const { return joined_ && unsent_ <= max_backpressure; }

    // Queues one message unless the peer does not accept it. One write is in
    // flight at a time.
    void send(const SharedMessage& message) {
        if (!accepts()) {
            return;
        }
        queue_.push_back(message);
        server_.hold(*message);
        unsent_ += message->payload.size();
        if (queue_.size() == 1) {
            write_front();
        }
    }

    // Since when the peer has held up a message: the receipt of the oldest
    // message queued for it began, or the receipt of the message it is
    // sending did. None when it holds nothing.
    std::optional<std::uint64_t> waiting_since() const {
        std::optional<std::uint64_t> since;
        if (!queue_.empty()) {
            since = queue_.front()->since;
        }
        if (received_bytes_ != 0 && (!since || receiving_since_ < *since)) {
            since = receiving_since_;
        }
        return since;
    }

    // Disconnects the peer and gives up what it holds. The buffers that an
    // operation in flight still uses are freed when it has ended, within the
    // loop's next turn.
    void drop() {
        leave();
        release_queue();
        release_received();
        force_close();
    }

    void force_close() override { beast::get_lowest_layer(ws_).close(); }

private:
    void on_accept(error_code ec) {
        request_ = {};
        if (ec || server_.closing()) {
            return;
        }
        if (route_ == Route::library) {
            server_.note_library_activity();
            if (!server_.has_studio_peers()) {
                // The last studio peer left during the handshake: drop the
                // client without a close frame.
                force_close();
                return;
            }
        }
        server_.add_peer(this, route_);
        joined_ = true;
        read();
    }

    void read() {
        ws_.async_read_some(buffer_, read_step,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                                self->on_read(ec);
                            });
    }

    void on_read(error_code ec) {
        if (ec || !joined_) {
            leave();
            release_received();
            return;
        }
        if (received_bytes_ == 0) {
            receiving_since_ = server_.tick();
        }
        const std::size_t received = buffer_.capacity();
        server_.count_received(std::exchange(received_bytes_, received), received);
        server_.make_room(0);
        if (!joined_) {  // dropped to make room
            return;
        }
        if (!ws_.is_message_done()) {
            read();
            return;
        }
        release_received();
        if (route_ == Route::library) {
            server_.note_library_activity();
        }
        server_.forward(route_, buffer_, ws_.got_text(), receiving_since_);
        read();
    }

    // The part of a message received so far no longer counts.
    void release_received() { server_.count_received(std::exchange(received_bytes_, 0), 0); }

    void write_front() {
        writing_ = queue_.front();  // kept until the write is over, even when dropped
        const Message& message = *queue_.front();
        ws_.text(message.text);
        ws_.compress(message.payload.size() < compression_limit);
        ws_.async_write(message.payload.data(),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                            self->on_write(ec);
                        });
    }

    void on_write(error_code ec) {
        if (queue_.empty()) {
            writing_.reset();  // dropped meanwhile: the aborted write is over
            return;
        }
        unsent_ -= queue_.front()->payload.size();
        server_.release(*queue_.front());
        queue_.pop_front();
        writing_.reset();
        if (ec) {
            // The read side sees the failure too and removes this peer.
            release_queue();
            return;
        }
        if (!queue_.empty()) {
            write_front();
        }
    }

    void release_queue() {
        for (const SharedMessage& message : queue_) {
            server_.release(*message);
        }
        queue_.clear();
        unsent_ = 0;
    }

    void leave() {
        if (joined_) {
            joined_ = false;
            server_.remove_peer(this, route_);
        }
    }

    websocket::stream<Stream> ws_;
    Route route_;
    http::request<http::string_body> request_;
    Buffer buffer_;
    std::deque<SharedMessage> queue_;  // the front is being written
    SharedMessage writing_;            // the buffer the write in flight reads
    std::size_t unsent_ = 0;
    std::size_t received_bytes_ = 0;  // of the message being received, counted
    std::uint64_t receiving_since_ = 0;
    bool joined_ = false;
};

void Server::forward(Route from, Buffer& payload, bool text, std::uint64_t since) {
    auto& targets = peers(from == Route::library ? Route::studio : Route::library);
    const bool wanted = std::any_of(targets.begin(), targets.end(),
                                    [](const WebSocketSession* peer) { return peer->accepts(); });
    if (!wanted) {
        payload.clear();
        payload.shrink_to_fit();  // nothing holds on to a large buffer
        return;
    }
    make_room(payload.capacity());
    auto message = std::make_shared<Message>();
    message->payload = std::move(payload);  // leaves `payload` empty for the next read
    message->text = text;
    message->since = since;
    for (WebSocketSession* peer : targets) {
        peer->send(message);  // completes later: the set stays as it is meanwhile
    }
}

// The peers that have waited longest (on a write, or in the middle of a
// message they send) are disconnected first, until `bytes` more fit. A peer
// that keeps up has its queue emptied as fast as messages come, and a peer
// sending at full speed finishes its messages quickly: they are the last to
// go.
void Server::make_room(std::size_t bytes) {
    if (held_bytes_ + bytes <= max_held_total) {
        return;
    }
    std::vector<std::pair<std::uint64_t, WebSocketSession*>> waiting;
    for (auto* set : {&library_peers_, &studio_peers_}) {
        for (WebSocketSession* peer : *set) {
            if (const auto since = peer->waiting_since()) {
                waiting.emplace_back(*since, peer);
            }
        }
    }
    std::sort(waiting.begin(), waiting.end());
    for (const auto& [since, peer] : waiting) {
        if (held_bytes_ + bytes <= max_held_total) {
            break;
        }
        peer->drop();
    }
}

// Plain HTTP until a request asks for a WebSocket upgrade.
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(Server& server, Socket&& socket)
        : Connection(server), stream_(std::move(socket)) {}

    void run() { read(); }

    void force_close() override { stream_.close(); }

private:
    void read() {
        parser_.emplace();
        parser_->header_limit(max_header_size);
        parser_->body_limit(max_request_body);
        stream_.expires_after(http_idle_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) {
                             self->on_read(ec);
                         });
    }

    void on_read(error_code ec) {
        if (ec == http::error::header_limit) {
            respond(http::status::request_header_fields_too_large, "", false);
            return;
        }
        if (ec && ec.category() == http::make_error_code(http::error::bad_version).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            respond(http::status::bad_request, "", false);
            return;
        }
        if (ec) {
            stream_.close();
            return;
        }
        http::request<http::string_body> request = parser_->release();
        const std::string_view target(request.target().data(), request.target().size());
        const std::string_view path = target.substr(0, target.find('?'));

        if (websocket::is_upgrade(request)) {
            upgrade(std::move(request), path == "/library" ? Route::library : Route::studio);
            return;
        }
        if (request.method() == http::verb::head && path == "/ping") {
            respond(http::status::ok, "", request.keep_alive());
            return;
        }
        respond(http::status::not_found, "<h1>Not Found</h1>", request.keep_alive());
    }

    void upgrade(http::request<http::string_body>&& request, Route route) {
        if (!server_.origin_ok(request)) {
            respond(http::status::forbidden, "", false);
            return;
        }
        if (route == Route::library) {
            server_.note_library_activity();
            if (!server_.has_studio_peers()) {
                // Nobody to talk to: refuse before the handshake (TCP close,
                // no close frame).
                stream_.close();
                return;
            }
        }
        stream_.expires_never();
        std::make_shared<WebSocketSession>(server_, std::move(stream_), route)
            ->start(std::move(request));
    }

    void respond(http::status status, const char* body, bool keep_alive) {
        response_.emplace(status, 11);
        response_->set(http::field::content_type, "text/html; charset=utf-8");
        response_->body() = body;
        response_->keep_alive(keep_alive);
        response_->prepare_payload();
        http::async_write(stream_, *response_,
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              self->on_write(ec);
                          });
    }

    void on_write(error_code ec) {
        if (ec || !response_->keep_alive() || server_.closing()) {
            error_code ignored;
            stream_.socket().shutdown(Socket::shutdown_send, ignored);
            stream_.close();
            return;
        }
        read();
    }

    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
};

void Server::accept() {
    acceptor_.async_accept([this](error_code ec, Socket socket) {
        if (closing_ || ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            // Out of descriptors or similar: try again shortly instead of
            // spinning.
            retry_timer_.expires_after(accept_retry_delay);
            retry_timer_.async_wait([this](error_code wait_ec) {
                if (!wait_ec && !closing_) {
                    accept();
                }
            });
            return;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(*this, std::move(socket))->run();
        accept();
    });
}

// Closes the server after `idle_limit` without library activity, checking
// every `check_interval`; ends at once without the close option. Its sleep
// ends early when the main function stops it.
class IdleCloseWatchdog {
public:
    IdleCloseWatchdog(RunState& state, Server& server, const RelayTimings& timings)
        : state_(state), server_(server), timings_(timings),
          thread_([this] { run(); }) {}

    ~IdleCloseWatchdog() { stop(); }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(state_.wake_mutex);
            state_.stop_requested.exchange(true);
        }
        state_.wake.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void run() {
        if (!state_.close_automatically) {
            return;
        }
        std::unique_lock<std::mutex> lock(state_.wake_mutex);
        while (!state_.stop_requested.load()) {
            if (now_ns() >= state_.last_activity.load() + timings_.idle_limit.count()) {
                Server& server = server_;
                asio::post(server.io(), [&server] { server.close(); });
                return;
            }
            state_.wake.wait_for(lock, timings_.check_interval,
                                 [this] { return state_.stop_requested.load(); });
        }
    }

    RunState& state_;
    Server& server_;
    const RelayTimings timings_;
    std::thread thread_;
};

}  // namespace

int parse_port(const std::optional<std::string>& value) {
    if (!value) {
        return default_port;
    }
    return parse_leading_int32(*value).value_or(default_port);
}

bool is_loopback_origin(std::string_view origin) {
    std::string_view rest = trim(origin);
    if (starts_with_ignore_case(rest, "http://")) {
        rest.remove_prefix(7);
    } else if (starts_with_ignore_case(rest, "https://")) {
        rest.remove_prefix(8);
    } else {
        return false;
    }
    for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
        if (!starts_with_ignore_case(rest, host)) {
            continue;
        }
        std::string_view port = rest.substr(host.size());
        if (port.empty()) {
            return true;
        }
        if (port.front() != ':' || port.size() < 2 || port.size() > 6) {
            return false;
        }
        port.remove_prefix(1);
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        return true;
    }
    return false;
}

bool origin_allowed(const std::optional<std::string>& origin,
                    const std::optional<std::string>& allowed) {
    if (!origin) {
        return true;
    }
    if (is_loopback_origin(*origin)) {
        return true;
    }
    if (!allowed) {
        return false;
    }
    const std::string_view wanted = trim(*origin);
    std::string_view list(*allowed);
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        if (item == "*" || (!item.empty() && text::equals_ignore_case(item, wanted))) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return false;
}

namespace {

int run_relay(int argc, const char* const* argv, const RelayTimings& timings) {
    if (argc < 2) {
        return -1;
    }
    if (pid_file_forbids_start(std::filesystem::path(argv[1]) / "studio.pid")) {
        return 1;
    }
    const int port = parse_port(utils::get_env("MORVEK_STUDIO_PORT"));
    std::string host = utils::get_env("MORVEK_STUDIO_HOST").value_or("");
    if (host.empty()) {
        host = default_host;
    }

    RunState state;
    state.close_automatically = argc != 2 && std::strcmp(argv[2], "--close-automatically") == 0;
    state.last_activity.store(now_ns());

    Server server(state, utils::get_env("MORVEK_STUDIO_ORIGINS"));
    if (!server.listen(host, port)) {
        log::log_error("studio", listen_failure);
        return 1;
    }
    {
        IdleCloseWatchdog watchdog(state, server, timings);
        server.io().run();
        watchdog.stop();
    }
    return 0;
}

}  // namespace

}  // namespace morvek::daemons

namespace morvek::studio {

int start_daemon(int argc, const char* const* argv, const daemons::RelayTimings& timings) {
    return daemons::run_relay(argc, argv, timings);
}

}  // namespace morvek::studio
