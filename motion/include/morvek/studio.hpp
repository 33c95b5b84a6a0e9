#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <morvek/camera.hpp>
#include <morvek/obstacle.hpp>
#include <morvek/path_command.hpp>
#include <morvek/points.hpp>
#include <morvek/robot.hpp>
#include <morvek/scene_listener.hpp>
#include <morvek/trajectory.hpp>

namespace morvek {

//! Which image a camera in Studio hands back.
enum class CameraStream : std::int32_t { Color = 0, Depth = 1 };

//! JSON forms of scene elements as Studio receives them (see the README).
void to_json(nlohmann::json& json, const Obstacle& obstacle);
void to_json(nlohmann::json& json, const Camera& camera);
void to_json(nlohmann::json& json, const WaypointOrRegion& point);

namespace studio {
class Connection;
}

//! The live link to Studio through the relay's library route.
//!
//! One I/O thread per object keeps a read pending at all times (pings are
//! answered, replies never missed) and writes the bounded send queue. No
//! call waits on the peer except `reconnect` and `get_from_action`, both
//! bounded by a timeout.
//!
//! A connection made with `auto_sync` listens to the scenes it is linked to
//! (`Environment::link_listener`) and sends each change as its actions; one
//! made without ignores them.
class Studio : public SceneListener {
public:
    //! One visualisation instruction: a name and its commands, in order.
    struct Action {
        struct Command {
            std::optional<nlohmann::json> data;
            std::optional<std::string> target;  // robot or camera name
        };

        std::string name;
        std::vector<Command> commands;

        explicit Action(std::string name);
        //! One command carrying `data`, without target.
        Action(std::string name, nlohmann::json data);

        Action& add(std::optional<nlohmann::json> data, const std::shared_ptr<Robot>& robot);
        Action& add(std::optional<nlohmann::json> data, const std::shared_ptr<Camera>& camera);

        //! The wire form {"action": name, "commands": [{"data", "target"}...]}.
        nlohmann::json to_json() const;
    };

    //! Actions keyed by their time [s]; equal times keep insertion order.
    struct Events : std::multimap<double, Action> {
        //! Adds a copy of `action` at `time`; a NaN time is refused
        //! (std::invalid_argument), it would break the ordering, and so is an
        //! infinite one, which JSON cannot carry.
        void add(double time, const Action& action);

        // Builders of every action with a payload of its own. Robot and
        // camera handles may be empty (no target) except where the payload
        // is the robot's or camera's own JSON form: there an empty handle
        // throws std::invalid_argument. So does any value that is not a
        // finite number (JSON would carry it as null): one rule in `Action`.
        static Action set_joint_position(const std::vector<double>& joint_position, std::shared_ptr<Robot> robot);
        static Action set_end_effector(const std::optional<Obstacle>& obstacle, std::shared_ptr<Robot> robot);
        static Action set_item(const std::optional<Obstacle>& obstacle, std::shared_ptr<Robot> robot);
        static Action set_material(const std::string& material, std::shared_ptr<Robot> robot);
        static Action add_robot(const std::shared_ptr<Robot>& robot);
        static Action add_robot_path(const std::vector<std::vector<double>>& points, std::shared_ptr<Robot> robot,
                                     const std::string& name, const std::string& color, float stroke,
                                     float arrow_size);
        static Action remove_robot_path(std::shared_ptr<Robot> robot, const std::string& name);
        static Action add_obstacle(const Obstacle& obstacle);
        static Action add_waypoint(const WaypointOrRegion& point);
        static Action update_obstacle(const Obstacle& obstacle);
        static Action remove_obstacle(const Obstacle& obstacle);
        static Action remove_by_name(const std::string& name);
        static Action remove_by_tag(const std::string& tag);
        static Action set_io_signal(const std::string& name, std::variant<int, float> value,
                                    std::shared_ptr<Robot> robot);
        static Action set_camera_image_encoded(const std::string& image, std::shared_ptr<Camera> camera);
        static Action set_camera_depth_map(const std::vector<std::vector<double>>& depths, float x, float y,
                                           std::shared_ptr<Camera> camera);
        static Action set_camera_point_cloud(const std::vector<double>& points, std::shared_ptr<Camera> camera);
        static Action add_camera(std::shared_ptr<Camera> camera);
        static Action update_camera(std::shared_ptr<Camera> camera);
        static Action remove_camera(std::shared_ptr<Camera> camera);
        static Action reset();

        //! Request actions whose replies `get_from_action` waits for.
        static Action get_joint_position(const std::shared_ptr<Robot>& robot);
        static Action get_camera_image(CameraStream stream, const std::shared_ptr<Camera>& camera);
    };

    //! The relay's message limit: larger frames are refused, not sent.
    static constexpr std::size_t max_frame_bytes = 10u * 1024u * 1024u;
    //! Bytes that may wait unsent; `run_action` refuses beyond it.
    static constexpr std::size_t max_queued_bytes = 32u * 1024u * 1024u;

    std::int32_t port;     //!< relay port, from MORVEK_STUDIO_PORT (default 8768)
    double speedup = 1.0;  //!< playback factor written into run frames (finite, else std::invalid_argument)

    //! Called between the slices (at most `wait_slice` each) of every wait
    //! on the peer; it may throw to end the wait early (the Python module
    //! raises KeyboardInterrupt there when Ctrl-C was pressed). Set once,
    //! before any connection waits.
    static inline std::function<void()> between_wait_slices;
    static constexpr std::chrono::milliseconds wait_slice{50};

    //! Timeouts [s] must be finite and not negative (std::invalid_argument);
    //! one beyond a day waits a day.
    Studio(bool auto_sync = true, bool auto_connect = true, double timeout = 3.0);
    ~Studio() override;
    Studio(const Studio&) = delete;
    Studio& operator=(const Studio&) = delete;

    bool is_connected() const;
    //! Drops any connection and connects to 127.0.0.1:`port` within
    //! `timeout` seconds; false for a port outside 1..65535 or a refusal.
    bool reconnect(double timeout = 3.0);

    //! Queues the action's frame; false when not connected, the frame is
    //! over `max_frame_bytes` or the queue is full.
    bool run_action(const Action& action) const;
    //! One "run-events" frame holding the whole timetable.
    bool run_events(const Events& events) const;

    //! One frame holding the whole run: the robot's times and joint
    //! positions next to the timetable. An empty robot handle leaves the
    //! choice of robot to the app (its last active one).
    bool run_trajectory(const Trajectory& trajectory, const Events& events = {}, bool loop_forever = false,
                        std::shared_ptr<Robot> robot = nullptr) const;
    //! As `run_trajectory`, for the path from the start through the goals,
    //! reached at times proportional to the joint-space length covered so
    //! that the last goal comes at `duration` [s] (finite, not negative,
    //! else std::invalid_argument).
    bool run_path_command(const PathCommand& path_command, double duration, const Events& events = {},
                          bool loop_forever = false, std::shared_ptr<Robot> robot = nullptr) const;
    //! Several robots' trajectories played side by side in one frame.
    bool run_trajectories(const std::vector<std::pair<Trajectory, std::shared_ptr<Robot>>>& trajectories,
                          const Events& events = {}, bool loop_forever = false) const;

    //! Sends `action` and waits (at most the connection's timeout) for the
    //! next frame {key: reply}; returns the reply. Throws MorvekError
    //! "studio" when not connected, the send fails or no reply comes.
    nlohmann::json get_from_action(const Action& action, const std::string& key);

    //! The readers of Studio's replies {key: {"value": ...}}: a reply of
    //! another form, or (with a robot) a joint list of another length than
    //! the robot's degrees of freedom, throws MorvekError "studio" naming the key.
    std::vector<double> get_joint_position(const std::shared_ptr<Robot>& robot);
    std::string get_camera_image_encoded(CameraStream stream, const std::shared_ptr<Camera>& camera);

    bool auto_sync() const { return auto_sync_; }

    // The scene's changes, sent as "add-robot", "add-obstacle", ... when syncing.
    void scene_linked(const std::vector<std::shared_ptr<Robot>>& robots,
                      const std::vector<std::shared_ptr<Obstacle>>& obstacles,
                      const std::vector<std::shared_ptr<Camera>>& cameras) override;
    void obstacles_added(const std::vector<std::shared_ptr<Obstacle>>& obstacles) override;
    void obstacles_removed(const std::vector<std::shared_ptr<Obstacle>>& obstacles) override;
    void obstacles_updated(const std::vector<std::shared_ptr<Obstacle>>& obstacles) override;
    void camera_added(const std::shared_ptr<Camera>& camera) override;
    void joint_position_set(const std::shared_ptr<Robot>& robot, const std::vector<double>& position) override;
    void robot_updated(const std::shared_ptr<Robot>& robot) override;
    double timeout() const { return timeout_; }

    //! The frame of `run_events`, also the base of the other run frames.
    nlohmann::json events_frame(const Events& events, bool loop_forever) const;
    //! The frames of the run_* members above.
    nlohmann::json trajectory_frame(const Trajectory& trajectory, const Events& events, bool loop_forever,
                                    const std::shared_ptr<Robot>& robot) const;
    nlohmann::json path_command_frame(const PathCommand& path_command, double duration, const Events& events,
                                      bool loop_forever, const std::shared_ptr<Robot>& robot) const;
    nlohmann::json trajectories_frame(
        const std::vector<std::pair<Trajectory, std::shared_ptr<Robot>>>& trajectories, const Events& events,
        bool loop_forever) const;

private:
    bool send_frame(std::string frame) const;

    bool auto_sync_;
    double timeout_;
    std::unique_ptr<studio::Connection> connection_;
};

}  // namespace morvek
