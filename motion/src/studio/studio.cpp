#include <morvek/studio.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <stdexcept>

#include <morvek/error.hpp>
#include <morvek/text.hpp>

#include "connection.hpp"
#include "finite.hpp"

namespace morvek {

namespace {

// Used when MORVEK_STUDIO_PORT is unset, empty or not a number.
constexpr std::int32_t default_port = 8768;

// Reads the variable as a decimal; strtol stops at the first non-digit, so "8770x" gives 8770,
// while "x" gives the default. Only the int32 range is checked here; a value outside 1..65535 is
// kept, and reconnect then refuses it.
std::int32_t port_from_environment() {
    const char* text = std::getenv("MORVEK_STUDIO_PORT");
    if (!text || !*text) return default_port;
    char* end = nullptr;
    // Cleared first so that ERANGE can only come from this strtol call.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return default_port;
    return static_cast<std::int32_t>(value);
}

// Frame text. Bytes that are not UTF-8 (a file name, say) are replaced
// rather than making the send throw.
std::string frame_text(const nlohmann::json& frame) {
    // An indent of -1 gives compact text on one line; `replace` writes U+FFFD for each invalid
    // UTF-8 sequence instead of throwing.
    return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A wait that nothing could end is refused.
double checked_timeout(double seconds) {
    // NaN and infinity fail isfinite; zero is allowed and means no waiting.
    if (!std::isfinite(seconds) || seconds < 0.0) {
        throw std::invalid_argument("a timeout must be a finite number of seconds, at least 0, not " +
                                    text::shortest(seconds));
    }
    return seconds;
}

// One beyond a day waits a day, more than any caller means (it also keeps
// the cast defined).
std::chrono::milliseconds milliseconds(double seconds) {
    // Rounded up so a short positive timeout never becomes zero: 0.0015 s gives 1.5 ms and then 2
    // ms. 1e9 s is capped to 86400 s, 86,400,000 ms.
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::ceil(std::fmin(checked_timeout(seconds), 86400.0) * 1000.0)));
}

// The member "value" of the reply under `key`, named in every refusal.
const nlohmann::json& reply_value(const nlohmann::json& reply, const std::string& key) {
    // Checked first, since `contains` and `operator[]` below need an object.
    if (!reply.is_object()) {
        throw MorvekError("studio", "the reply \"" + key + "\" must be an object with the member \"value\", not " +
                                        std::string(reply.type_name()));
    }
    if (!reply.contains("value")) throw MorvekError("studio", "the reply \"" + key + "\" has no member \"value\"");
    // A reference into `reply`, so callers keep the reply alive while they read it.
    return reply["value"];
}

// Always throws; type_name gives names such as "string" or "null".
[[noreturn]] void malformed(const std::string& key, const std::string& expected, const nlohmann::json& value) {
    throw MorvekError("studio", "the reply \"" + key + "\" must hold " + expected + " as its \"value\", not " +
                                    std::string(value.type_name()));
}

// One robot's part of a run: its name (left out for an empty handle), the
// time stamps [s] and the joint positions at them.
nlohmann::json run_entry(const std::vector<double>& times, const std::vector<std::vector<double>>& positions,
                         const std::shared_ptr<Robot>& robot) {
    nlohmann::json entry = nlohmann::json::object();
    // A null robot handle leaves out "robot" rather than writing an empty name.
    if (robot) entry["robot"] = robot->name;
    entry["times"] = times;
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : positions) rows.push_back(row);
    entry["positions"] = std::move(rows);
    return entry;
}

nlohmann::json trajectory_entry(const Trajectory& trajectory, const std::shared_ptr<Robot>& robot) {
    // check() runs first, so a trajectory it refuses throws before any entry is built.
    trajectory.check();
    return run_entry(trajectory.times, trajectory.positions, robot);
}

}  // namespace

// The timeout is checked here, so a bad one throws from the constructor even without auto_connect.
// The port is read once, at construction.
Studio::Studio(bool auto_sync, bool auto_connect, double timeout)
    : port(port_from_environment()),
      auto_sync_(auto_sync),
      timeout_(checked_timeout(timeout)),
      connection_(std::make_unique<studio::Connection>()) {
    // The result is dropped: a failed connect leaves a Studio that is not connected, which
    // is_connected reports.
    if (auto_connect) reconnect(timeout);
}

Studio::~Studio() = default;

bool Studio::is_connected() const { return connection_->is_open(); }

bool Studio::reconnect(double timeout) {
    // Converted first, so an invalid timeout throws before the current connection is dropped. The
    // old connection ends before the port check, so a port outside 1..65535 leaves none and
    // returns false; timeout_ is then also the reply wait of get_from_action.
    const auto wait = milliseconds(timeout);
    connection_->disconnect();
    if (port < 1 || port > 65535) return false;
    timeout_ = timeout;
    return connection_->connect(static_cast<std::uint16_t>(port), wait, wait_slice, between_wait_slices);
}

bool Studio::send_frame(std::string frame) const {
    // An oversized frame is refused with false, the same as a closed connection or a full queue.
    if (frame.size() > max_frame_bytes) return false;
    return connection_->send(std::move(frame), max_queued_bytes);
}

bool Studio::run_action(const Action& action) const {
    // Checked before to_json, so nothing is serialized while offline.
    if (!is_connected()) return false;
    return send_frame(frame_text(action.to_json()));
}

nlohmann::json Studio::events_frame(const Events& events, bool loop_forever) const {
    // Every run frame starts from this one, so each of them checks the speedup, which JSON would
    // otherwise write as null.
    if (!std::isfinite(speedup)) {
        throw std::invalid_argument("the speedup must be a finite number, not " + text::shortest(speedup));
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [time, action] : events) list.push_back({{"time", time}, {"action", action.to_json()}});
    return {{"action", "run-events"}, {"events", std::move(list)}, {"loop_forever", loop_forever},
            {"speedup", speedup}};
}

bool Studio::run_events(const Events& events) const {
    if (!is_connected()) return false;
    return send_frame(frame_text(events_frame(events, false)));
}

nlohmann::json Studio::trajectory_frame(const Trajectory& trajectory, const Events& events, bool loop_forever,
                                        const std::shared_ptr<Robot>& robot) const {
    // The events frame is reused, and only "action" is overwritten, so events, loop_forever and
    // speedup stay the same for every run kind.
    nlohmann::json frame = events_frame(events, loop_forever);
    frame["action"] = "run-trajectory";
    frame["trajectories"] = nlohmann::json::array({trajectory_entry(trajectory, robot)});
    return frame;
}

nlohmann::json Studio::path_command_frame(const PathCommand& path_command, double duration, const Events& events,
                                          bool loop_forever, const std::shared_ptr<Robot>& robot) const {
    // std::to_string writes fixed notation, so -1 shows as "-1.000000".
    if (!std::isfinite(duration) || duration < 0.0)
        throw std::invalid_argument("the duration of a path command must be finite and not negative, not " +
                                    std::to_string(duration));
    const std::vector<double> lengths = path_command.get_cumulative_lengths();
    // No segments gives a total of 0 and a run of just the start at time 0.
    const double total = lengths.empty() ? 0.0 : lengths.back();
    // The start comes first, at 0; each goal follows at its share of the path length. Lengths {1,
    // 3} over 2 s give times {0, 0.5, 2}; with lengths {0, 0} the shares are 1/2 and 1, giving {0,
    // 1, 2}.
    std::vector<double> times{0.0};
    std::vector<std::vector<double>> positions{path_command.start};
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        // A path that does not move spreads its goals evenly over the duration.
        const double share = total > 0.0 ? lengths[i] / total : double(i + 1) / double(lengths.size());
        times.push_back(share * duration);
        positions.push_back(path_command.segments[i].goal);
    }
    nlohmann::json entry = run_entry(times, positions, robot);
    nlohmann::json segments = nlohmann::json::array();
    for (const SegmentCommand& segment : path_command.segments)
        segments.push_back({{"goal", segment.goal},
                            {"blending", segment.blending},
                            {"max_speed", segment.max_speed},
                            {"is_cartesian_linear", segment.is_cartesian_linear}});
    entry["segments"] = std::move(segments);
    nlohmann::json frame = events_frame(events, loop_forever);
    frame["action"] = "run-path-command";
    // Checked once the segments are in, so goals, blending and speeds are covered too; the JSON
    // action name converts to the string the error names.
    entry = studio::require_finite(std::move(entry), frame["action"]);
    frame["duration"] = duration;
    frame["trajectories"] = nlohmann::json::array({std::move(entry)});
    return frame;
}

nlohmann::json Studio::trajectories_frame(
    const std::vector<std::pair<Trajectory, std::shared_ptr<Robot>>>& trajectories, const Events& events,
    bool loop_forever) const {
    nlohmann::json list = nlohmann::json::array();
    // Each pair gives its own entry; an empty list sends an empty "trajectories".
    for (const auto& [trajectory, robot] : trajectories) list.push_back(trajectory_entry(trajectory, robot));
    nlohmann::json frame = events_frame(events, loop_forever);
    frame["action"] = "run-trajectories";
    frame["trajectories"] = std::move(list);
    return frame;
}

bool Studio::run_trajectory(const Trajectory& trajectory, const Events& events, bool loop_forever,
                            std::shared_ptr<Robot> robot) const {
    // The frame is built before the connection check, so invalid input throws even when offline;
    // && skips the send when closed.
    nlohmann::json frame = trajectory_frame(trajectory, events, loop_forever, robot);
    return is_connected() && send_frame(frame_text(frame));
}

bool Studio::run_path_command(const PathCommand& path_command, double duration, const Events& events,
                              bool loop_forever, std::shared_ptr<Robot> robot) const {
    nlohmann::json frame = path_command_frame(path_command, duration, events, loop_forever, robot);
    // Same order as run_trajectory: the frame's checks throw before the connection is looked at.
    return is_connected() && send_frame(frame_text(frame));
}

bool Studio::run_trajectories(const std::vector<std::pair<Trajectory, std::shared_ptr<Robot>>>& trajectories,
                              const Events& events, bool loop_forever) const {
    nlohmann::json frame = trajectories_frame(trajectories, events, loop_forever);
    return is_connected() && send_frame(frame_text(frame));
}

// Sends `action` and returns the reply filed under `key`, throwing when the send fails, the
// connection closes first, or timeout_ runs out.
nlohmann::json Studio::get_from_action(const Action& action, const std::string& key) {
    studio::Replies& replies = connection_->replies();
    // Registered before the send, so a reply that comes at once is kept and not dropped as
    // unwanted.
    replies.expect(key);
    // The destructor runs on every exit, throws included, so the key never stays registered; it
    // refers to `key`, which outlives it.
    struct Forget {
        studio::Replies& replies;
        const std::string& key;
        ~Forget() { replies.forget(key); }
    } forget{replies, key};
    // Read before the send: a closure from then on changes the generation and ends the wait early.
    const auto generation = replies.generation();
    if (!run_action(action))
        throw MorvekError("studio", "cannot send \"" + action.name + "\": not connected to Studio");
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout_);
    for (auto now = std::chrono::steady_clock::now();; now = std::chrono::steady_clock::now()) {
        // Each wait ends by the slice or the deadline, whichever is first, so between_wait_slices
        // runs about every wait_slice.
        if (auto reply = replies.wait(key, std::min(deadline, now + wait_slice), generation)) return std::move(*reply);
        if (replies.generation() != generation || std::chrono::steady_clock::now() >= deadline) break;
        if (between_wait_slices) between_wait_slices();
    }
    // After a wait that ended without a reply, a closed link is reported apart from a timeout.
    if (!is_connected())
        throw MorvekError("studio", "the connection to Studio closed before the reply \"" + key + "\" came");
    throw MorvekError("studio", "no reply \"" + key + "\" from Studio within " + std::to_string(timeout_) + " s");
}

std::vector<double> Studio::get_joint_position(const std::shared_ptr<Robot>& robot) {
    const std::string key = "joint-position";
    const nlohmann::json reply = get_from_action(Events::get_joint_position(robot), key);
    const nlohmann::json& value = reply_value(reply, key);
    const char* expected = "a list of numbers";
    if (!value.is_array()) malformed(key, expected, value);
    std::vector<double> values;
    values.reserve(value.size());
    for (const nlohmann::json& item : value) {
        // A boolean is not a joint value, though JSON readers would take it as 0 or 1.
        if (!item.is_number()) malformed(key, expected, value);
        values.push_back(item.get<double>());
    }
    // Only with a robot handle is the count checked; a null handle accepts a list of any length.
    if (robot && values.size() != robot->degrees_of_freedom()) {
        throw MorvekError("studio", "the reply \"" + key + "\" holds " + std::to_string(values.size()) +
                                        " values, the robot '" + text::printable(robot->name) + "' has " +
                                        std::to_string(robot->degrees_of_freedom()) + " degrees of freedom");
    }
    return values;
}

std::string Studio::get_camera_image_encoded(CameraStream stream, const std::shared_ptr<Camera>& camera) {
    // Any stream but Color asks for the depth image key.
    const std::string key = stream == CameraStream::Color ? "camera-color-image" : "camera-depth-image";
    const nlohmann::json reply = get_from_action(Events::get_camera_image(stream, camera), key);
    const nlohmann::json& value = reply_value(reply, key);
    if (!value.is_string()) malformed(key, "a string", value);
    // The string is returned as received, not decoded.
    return value.get<std::string>();
}

}  // namespace morvek
