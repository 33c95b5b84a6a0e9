#pragma once

// A planned motion of one robot: joint positions, velocities and
// accelerations at a sequence of time stamps, with the operations to sample,
// edit, join, save and load it. The rules of each operation are in the
// library's README ("Trajectories").

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace morvek {

// The kinematic state of a robot at one instant.
struct State {
    double time = 0.0;
    std::vector<double> position;
    std::vector<double> velocity;
    std::vector<double> acceleration;
};

class Trajectory {
public:
    std::string id;
    std::string motion;
    std::uint64_t degrees_of_freedom = 0;
    double duration = 0.0;
    std::vector<double> times;
    std::vector<std::vector<double>> positions;
    std::vector<std::vector<double>> velocities;
    std::vector<std::vector<double>> accelerations;

    Trajectory() = default;
    explicit Trajectory(std::uint64_t degrees_of_freedom) : degrees_of_freedom(degrees_of_freedom) {}

    // The number of steps (time stamps).
    std::size_t size() const { return times.size(); }

    // Throws MorvekError("trajectory", ...) unless `degrees_of_freedom` is at
    // most `max_degrees_of_freedom`, the lists have one entry per time stamp,
    // every joint list holds `degrees_of_freedom` values, the time stamps are
    // finite, at least 0 and do not decrease, and `duration` is the last time
    // stamp (0 without steps). Every operation below starts with it.
    void check() const;

    // Far beyond any robot: buffers sized from the degrees of freedom (a
    // table's columns, a sample) stay small whatever the field holds.
    static constexpr std::uint64_t max_degrees_of_freedom = 1024;
    // The steps a resampling (`scale` keeping the time step) may create, as
    // many as the path sampler's; a trajectory that already has more steps
    // may be resampled to as many as it has.
    static constexpr std::size_t max_samples = 1'000'000;

    State front() const;
    State back() const;

    // The state at `time`, clamped to [0, duration], interpolated between the
    // neighbouring steps; the vectors are resized to the degrees of freedom.
    void at_time(double time, std::vector<double>& position, std::vector<double>& velocity,
                 std::vector<double>& acceleration) const;

    // Per joint, over all steps.
    std::vector<double> get_min_position() const;
    std::vector<double> get_max_position() const;
    std::vector<double> get_min_velocity() const;
    std::vector<double> get_max_velocity() const;
    std::vector<double> get_min_acceleration() const;
    std::vector<double> get_max_acceleration() const;

    // The first step nearest `position` (Euclidean distance in joint space).
    std::size_t get_step_closest_to(const std::vector<double>& position) const;
    void update_first_position(const std::vector<double>& joint_position);

    Trajectory reverse() const;
    // Appends `other` (which may be this trajectory) after this one's duration.
    void append(const Trajectory& other);
    Trajectory& operator+=(const Trajectory& other);
    Trajectory slice(std::size_t start, std::size_t steps) const;
    Trajectory scale(double speed, bool keep_delta_time = true) const;
    std::vector<std::vector<double>> filter_path(const std::vector<double>& max_distance) const;

    std::string to_json() const;
    static Trajectory from_json(const std::string& json);
    void to_json_file(const std::filesystem::path& file) const;
    static Trajectory from_json_file(const std::filesystem::path& file);

    // The positions as a text table, one line per step.
    std::string as_table() const;
};

class InputFile;  // <morvek/file.hpp>

namespace detail {

// What Trajectory::from_json_file does once the file is open: reads `file`
// from its position on, `chunk_bytes` at a time, with its errors. Tests give
// small chunks.
Trajectory read_trajectory_json(InputFile& file, std::size_t chunk_bytes);

}  // namespace detail

// The most memory a computed trajectory may take [bytes]: planning and
// timing refuse a time step that would need more samples than this holds,
// before they sample.
inline constexpr std::size_t max_trajectory_bytes = std::size_t{1} << 30;
// The samples of a trajectory of `degrees_of_freedom` joints that fit in
// `max_trajectory_bytes`: each a time stamp and a row each of positions,
// velocities and accelerations (a row costs its values and its own header
// and allocation). At least 2 (a start and an end).
std::size_t max_trajectory_samples(std::uint64_t degrees_of_freedom);

}  // namespace morvek
