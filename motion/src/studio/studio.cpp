#include <morvek/studio.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <morvek/error.hpp>

#include "connection.hpp"

namespace morvek {

namespace {

constexpr std::int32_t default_port = 8768;

std::int32_t port_from_environment() {
    const char* text = std::getenv("MORVEK_STUDIO_PORT");
    if (!text || !*text) return default_port;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return default_port;
    return static_cast<std::int32_t>(value);
}

// Frame text. Bytes that are not UTF-8 (a file name, say) are replaced
// rather than making the send throw.
std::string text(const nlohmann::json& frame) {
    return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::chrono::milliseconds milliseconds(double seconds) {
    if (!(seconds > 0.0)) return std::chrono::milliseconds(0);
    // A day is more than any caller means; it also keeps the cast defined.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(std::fmin(seconds, 86400.0) * 1000.0)));
}

}  // namespace

Studio::Studio(bool auto_sync, bool auto_connect, double timeout)
    : port(port_from_environment()),
      auto_sync_(auto_sync),
      timeout_(timeout),
      connection_(std::make_unique<studio::Connection>()) {
    if (auto_connect) reconnect(timeout);
}

Studio::~Studio() = default;

bool Studio::is_connected() const { return connection_->is_open(); }

bool Studio::reconnect(double timeout) {
    connection_->disconnect();
    if (port < 1 || port > 65535) return false;
    timeout_ = timeout;
    return connection_->connect(static_cast<std::uint16_t>(port), milliseconds(timeout));
}

bool Studio::send_frame(std::string frame) const {
    if (frame.size() > max_frame_bytes) return false;
    return connection_->send(std::move(frame), max_queued_bytes);
}

bool Studio::run_action(const Action& action) const {
    if (!is_connected()) return false;
    return send_frame(text(action.to_json()));
}

nlohmann::json Studio::events_frame(const Events& events, bool loop_forever) const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [time, action] : events) list.push_back({{"time", time}, {"action", action.to_json()}});
    return {{"action", "run-events"}, {"events", std::move(list)}, {"loop_forever", loop_forever},
            {"speedup", speedup}};
}

bool Studio::run_events(const Events& events) const {
    if (!is_connected()) return false;
    return send_frame(text(events_frame(events, false)));
}

nlohmann::json Studio::get_from_action(const Action& action, const std::string& key) {
    studio::Replies& replies = connection_->replies();
    replies.expect(key);
    struct Forget {
        studio::Replies& replies;
        const std::string& key;
        ~Forget() { replies.forget(key); }
    } forget{replies, key};
    const auto generation = replies.generation();
    if (!run_action(action))
        throw MorvekError("studio", "cannot send \"" + action.name + "\": not connected to Studio");
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout_);
    if (auto reply = replies.wait(key, deadline, generation)) return std::move(*reply);
    if (!is_connected())
        throw MorvekError("studio", "the connection to Studio closed before the reply \"" + key + "\" came");
    throw MorvekError("studio", "no reply \"" + key + "\" from Studio within " + std::to_string(timeout_) + " s");
}

}  // namespace morvek
