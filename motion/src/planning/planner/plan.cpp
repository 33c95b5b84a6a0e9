#include "plan.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <morvek/error.hpp>
#include <morvek/path_timing.hpp>
#include <morvek/sampler.hpp>

#include "../../timing/joint.hpp"
#include "dynamic.hpp"
#include "limits.hpp"

namespace morvek::planning {

namespace plan_detail {

// A corner tolerance below this is set to 0 (stop at the corner: the
// validated polyline).
constexpr double kSmallestCornerTolerance = 1e-3;
// Region goals: the draws tried besides the point nearest the start, and
// the candidates kept.
constexpr std::size_t kRegionDraws = 32;
constexpr std::size_t kGoalCandidates = 16;

using Candidates = std::vector<Boundary>;

bool finite(const Config& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

double distance_squared(const Config& a, const Config& b) {
    double sum = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) sum += (a[j] - b[j]) * (a[j] - b[j]);
    return sum;
}

// Velocity or acceleration of a point: empty is zeros; else one per joint.
bool fill_rates(const std::vector<double>& given, std::size_t dof, Config& out) {
    if (given.empty()) {
        out.assign(dof, 0.0);
        return true;
    }
    if (given.size() != dof) return false;
    out = given;
    return true;
}

bool is_identity(const Frame& frame) { return frame.matrix() == Frame::Identity().matrix(); }

// The part of the planned robot that one key of a multi-robot point names:
// a whole robot (by its name) or one of its arms.
struct NamedPart {
    std::size_t offset = 0;
    std::size_t dof = 0;
    const ArmView* arm = nullptr;  // for Cartesian points (null: a robot of several arms)
};

// The robot a plan moves: one robot of the snapshot, or several planned
// together as one whose joint vector is theirs in scene order.
struct PlannedRobot {
    const RobotView* single = nullptr;
    RobotView combined;
    std::vector<std::size_t> scene;  // scene entries, in order
    std::vector<std::pair<std::string, NamedPart>> parts;

    const RobotView& view() const { return single ? *single : combined; }
    const NamedPart* part(const std::string& key) const {
        for (const auto& [name, part] : parts) {
            if (name == key) return &part;
        }
        return nullptr;
    }
};

// The scene entry of the robot or arm a key names, or none.
std::optional<std::size_t> plan_named_robot(const Snapshot& snapshot, const std::string& key) {
    for (std::size_t r = 0; r < snapshot.robots.size(); ++r) {
        if (snapshot.robots[r].name == key) return r;
    }
    for (std::size_t r = 0; r < snapshot.robots.size(); ++r) {
        for (const ArmView& arm : snapshot.robots[r].arms) {
            if (arm.name == key) return r;
        }
    }
    return std::nullopt;
}

const MultiRobotPoint* multi_of(const WaypointOrRegion& point) { return std::get_if<MultiRobotPoint>(&point); }

void append(std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); }

// The planned robot: the robots a multi-robot point names, else every robot
// of the environment (one robot: that robot). `planned` keeps pointers into
// itself: build it in place.
Expected<void> plan_robot(const Snapshot& snapshot, const WaypointOrRegion& start, const WaypointOrRegion& goal,
                          PlannedRobot& planned) {
    std::set<std::size_t> named;
    for (const WaypointOrRegion* point : {&start, &goal}) {
        const MultiRobotPoint* multi = multi_of(*point);
        if (!multi) continue;
        for (const auto& entry : *multi) {
            const auto robot = plan_named_robot(snapshot, entry.first);
            if (!robot) {
                throw MorvekError("planning",
                                  "The point names the robot " + entry.first + ", which is not in the environment.");
            }
            named.insert(*robot);
        }
    }
    if (named.empty()) {
        if (snapshot.robots.empty()) throw MorvekError("planning", "The environment has no robot to plan for.");
        for (std::size_t r = 0; r < snapshot.robots.size(); ++r) named.insert(r);
    }
    planned.scene.assign(named.begin(), named.end());
    if (planned.scene.size() == 1) {
        planned.single = &snapshot.robots[planned.scene.front()];
    } else {
        RobotView& all = planned.combined;
        all.scene_index = planned.scene.front();
        all.limits_usable = true;
        for (std::size_t index : planned.scene) {
            const RobotView& robot = snapshot.robots[index];
            all.limits_usable = all.limits_usable && robot.limits_usable;
            all.name += (all.name.empty() ? "" : "+") + robot.name;
            for (const ArmView& arm : robot.arms) {
                all.arms.push_back(arm);
                all.arms.back().offset += all.dof;
            }
            all.dof += robot.dof;
            append(all.current, robot.current);
            append(all.limits.min_position, robot.limits.min_position);
            append(all.limits.max_position, robot.limits.max_position);
            append(all.limits.max_velocity, robot.limits.max_velocity);
            append(all.limits.max_acceleration, robot.limits.max_acceleration);
            append(all.limits.max_jerk, robot.limits.max_jerk);
        }
    }
    const RobotView& view = planned.view();
    std::size_t offset = 0, arm = 0;
    for (std::size_t index : planned.scene) {
        const RobotView& robot = snapshot.robots[index];
        planned.parts.emplace_back(robot.name,
                                   NamedPart{offset, robot.dof, robot.arms.size() == 1 ? &view.arms[arm] : nullptr});
        offset += robot.dof;
        arm += robot.arms.size();
    }
    for (const ArmView& entry : view.arms) planned.parts.emplace_back(entry.name, NamedPart{entry.offset, entry.dof, &entry});
    return {};
}

// Solutions within the arm's limits for the TCP pose, nearest to `reference`
// (the arm's joints) first.
std::vector<Config> arm_solutions(const ArmView& arm, const Frame& tcp, const Config& reference) {
    return arm.chain.inverse_kinematics_all(tcp, reference, arm.min_position, arm.max_position);
}

Config arm_part(const Config& q, const ArmView& arm) {
    return Config(q.begin() + static_cast<std::ptrdiff_t>(arm.offset),
                  q.begin() + static_cast<std::ptrdiff_t>(arm.offset + arm.dof));
}

// Writes a joint-space point into `part` of the candidates (velocity and
// acceleration too).
Expected<void> put_joints(Candidates& candidates, const NamedPart& part, const Waypoint& point) {
    Config velocity, acceleration;
    if (point.position.size() != part.dof || !fill_rates(point.velocity, part.dof, velocity) ||
        !fill_rates(point.acceleration, part.dof, acceleration)) {
        return tl::make_unexpected(PlanningError::DegreesOfFreedom);
    }
    for (Boundary& candidate : candidates) {
        for (std::size_t j = 0; j < part.dof; ++j) {
            candidate.position[part.offset + j] = point.position[j];
            candidate.velocity[part.offset + j] = velocity[j];
            candidate.acceleration[part.offset + j] = acceleration[j];
        }
    }
    return {};
}

// Replaces each candidate by one per IK solution of the arm (at rest there).
// `reference`: the configuration solutions are ordered by (the whole robot's).
Expected<void> put_cartesian(Candidates& candidates, const ArmView* arm, const CartesianWaypoint& point,
                             const Config& reference, bool all) {
    if (!arm) return tl::make_unexpected(PlanningError::NotSupported);  // a pose for several arms
    if (!is_identity(point.velocity) || !is_identity(point.acceleration)) {
        return tl::make_unexpected(PlanningError::NotSupported);
    }
    Config seed = arm_part(reference, *arm);
    if (point.reference_config) {
        if (point.reference_config->size() != arm->dof) return tl::make_unexpected(PlanningError::DegreesOfFreedom);
        seed = *point.reference_config;
    }
    const Frame tcp(point.origin * point.position);
    auto solutions = arm_solutions(*arm, tcp, seed);
    if (solutions.empty()) return tl::make_unexpected(PlanningError::InverseKinematics);
    if (!all) solutions.resize(1);
    Candidates out;
    for (const Boundary& candidate : candidates) {
        for (const Config& solution : solutions) {
            Boundary next = candidate;
            for (std::size_t j = 0; j < arm->dof; ++j) {
                next.position[arm->offset + j] = solution[j];
                next.velocity[arm->offset + j] = 0.0;
                next.acceleration[arm->offset + j] = 0.0;
            }
            out.push_back(std::move(next));
            if (out.size() >= kGoalCandidates) break;
        }
        if (out.size() >= kGoalCandidates) break;
    }
    candidates = std::move(out);
    return {};
}

// The candidates of an exact point; `base` holds the values of the parts
// the point does not name. `all`: every IK solution (goals), else the
// nearest (start).
Expected<Candidates> exact_candidates(const PlannedRobot& planned, const ExactWaypoint& point, const Boundary& base,
                                      bool all) {
    const RobotView& robot = planned.view();
    Candidates candidates{base};
    const NamedPart whole{0, robot.dof, robot.arms.size() == 1 ? &robot.arms.front() : nullptr};
    Expected<void> done;
    if (const auto* joints = std::get_if<std::vector<double>>(&point)) {
        done = put_joints(candidates, whole, Waypoint(*joints));
    } else if (const auto* waypoint = std::get_if<Waypoint>(&point)) {
        done = put_joints(candidates, whole, *waypoint);
    } else if (const auto* cartesian = std::get_if<CartesianWaypoint>(&point)) {
        done = put_cartesian(candidates, whole.arm, *cartesian, base.position, all);
    } else {
        for (const auto& [key, value] : std::get<MultiRobotPoint>(point)) {
            const NamedPart& part = *planned.part(key);
            if (const auto* joints = std::get_if<std::vector<double>>(&value)) {
                done = put_joints(candidates, part, Waypoint(*joints));
            } else if (const auto* waypoint = std::get_if<Waypoint>(&value)) {
                done = put_joints(candidates, part, *waypoint);
            } else {
                done = put_cartesian(candidates, part.arm, std::get<CartesianWaypoint>(value), base.position, all);
            }
            if (!done) break;
        }
    }
    if (!done) return tl::make_unexpected(done.error());
    return candidates;
}

// The exact point of a point that is not a region.
ExactWaypoint exact_of(const WaypointOrRegion& point) {
    return std::visit(
        [](const auto& value) -> ExactWaypoint {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Region> || std::is_same_v<T, CartesianRegion>) {
                return ExactWaypoint{};
            } else {
                return ExactWaypoint{value};
            }
        },
        point);
}

Boundary at_rest(const Config& position) {
    return Boundary{position, Config(position.size(), 0.0), Config(position.size(), 0.0)};
}

// The value nearest 0 within [lo, hi] (an empty list bounds nothing on its
// side, as `Region::is_within` reads it); none for an empty interval.
std::optional<double> rest_within(const std::vector<double>& lo, const std::vector<double>& hi, std::size_t j) {
    const double low = lo.empty() ? -INFINITY : lo[j];
    const double high = hi.empty() ? INFINITY : hi[j];
    if (!(low <= high)) return std::nullopt;  // NaN too
    return std::clamp(0.0, low, high);
}

bool region_sizes_fit(const Region& region, std::size_t dof) {
    for (const auto* list : {&region.min_position, &region.max_position, &region.min_velocity,
                             &region.max_velocity, &region.min_acceleration, &region.max_acceleration}) {
        if (!list->empty() && list->size() != dof) return false;
    }
    return true;
}

// Whether the TCP pose lies in the Cartesian region: its pose in the
// region's origin read back as from_euler(x, y, z, alpha sin gamma,
// alpha cos gamma, gamma), with coordinates within the bounds (to 1e-9).
bool pose_in_region(const Frame& tcp, const CartesianRegion& region) {
    constexpr double kTolerance = 1e-9;
    const auto e = Frame(region.origin.inverse() * tcp).to_euler();
    const double gamma = e[5];
    const double alpha = e[3] * std::sin(gamma) + e[4] * std::cos(gamma);
    if (std::fabs(e[3] - alpha * std::sin(gamma)) > kTolerance || std::fabs(e[4] - alpha * std::cos(gamma)) > kTolerance) {
        return false;
    }
    const auto within = [&](double v, double lo, double hi) { return v >= lo - kTolerance && v <= hi + kTolerance; };
    const auto& lo = region.min_position;
    const auto& hi = region.max_position;
    return within(e[0], lo.x, hi.x) && within(e[1], lo.y, hi.y) && within(e[2], lo.z, hi.z) &&
           within(gamma, lo.gamma, hi.gamma) && within(alpha, lo.alpha, hi.alpha);
}

bool cartesian_region_at_rest(const CartesianRegion& region) {
    const auto zero_inside = [](const CartesianRegionBound& lo, const CartesianRegionBound& hi) {
        return lo.x <= 0 && hi.x >= 0 && lo.y <= 0 && hi.y >= 0 && lo.z <= 0 && hi.z >= 0 && lo.gamma <= 0 &&
               hi.gamma >= 0 && lo.alpha <= 0 && hi.alpha >= 0;
    };
    return zero_inside(region.min_velocity, region.max_velocity) &&
           zero_inside(region.min_acceleration, region.max_acceleration);
}

// The start state: an exact point, or the robot's current position when it
// lies within a start region (else WaypointRegionMismatch).
Expected<Boundary> start_boundary(const PlannedRobot& planned, const WaypointOrRegion& start) {
    const RobotView& robot = planned.view();
    const Boundary current = at_rest(robot.current);
    if (const auto* region = std::get_if<Region>(&start)) {
        if (!region_sizes_fit(*region, robot.dof)) return tl::make_unexpected(PlanningError::DegreesOfFreedom);
        if (!region->is_within(Waypoint(robot.current))) return tl::make_unexpected(PlanningError::WaypointRegionMismatch);
        return current;
    }
    if (const auto* region = std::get_if<CartesianRegion>(&start)) {
        if (robot.arms.size() != 1) return tl::make_unexpected(PlanningError::NotSupported);
        const ArmView& arm = robot.arms.front();
        if (!cartesian_region_at_rest(*region) || !pose_in_region(arm.chain.tcp(arm.current), *region)) {
            return tl::make_unexpected(PlanningError::WaypointRegionMismatch);
        }
        return current;
    }
    const ExactWaypoint exact = exact_of(start);
    auto candidates = exact_candidates(planned, exact, current, false);
    if (!candidates) return tl::make_unexpected(candidates.error());
    return candidates->front();
}

void sort_nearest(Candidates& candidates, const Config& start) {
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Boundary& a, const Boundary& b) {
        return distance_squared(a.position, start) < distance_squared(b.position, start);
    });
}

// A Region goal: the point of the region (within the limits) nearest the
// start, then uniform draws, nearest first.
Expected<Candidates> region_goals(const RobotView& robot, const Region& region, const Boundary& start, Random& random) {
    if (!region_sizes_fit(region, robot.dof)) return tl::make_unexpected(PlanningError::DegreesOfFreedom);
    Config lo(robot.dof), hi(robot.dof);
    Boundary nearest = at_rest(start.position);
    for (std::size_t j = 0; j < robot.dof; ++j) {
        lo[j] = std::max(region.min_position.empty() ? -INFINITY : region.min_position[j], robot.limits.min_position[j]);
        hi[j] = std::min(region.max_position.empty() ? INFINITY : region.max_position[j], robot.limits.max_position[j]);
        if (!(lo[j] <= hi[j])) return tl::make_unexpected(PlanningError::GoalOutsideLimits);
        nearest.position[j] = std::clamp(start.position[j], lo[j], hi[j]);
        // An empty velocity or acceleration interval holds no goal, as an
        // empty position interval.
        const auto velocity = rest_within(region.min_velocity, region.max_velocity, j);
        const auto acceleration = rest_within(region.min_acceleration, region.max_acceleration, j);
        if (!velocity || !acceleration) return tl::make_unexpected(PlanningError::GoalOutsideLimits);
        nearest.velocity[j] = *velocity;
        nearest.acceleration[j] = *acceleration;
    }
    Candidates candidates{nearest};
    for (std::size_t k = 0; k < kRegionDraws; ++k) {
        Boundary draw = nearest;
        for (std::size_t j = 0; j < robot.dof; ++j) {
            // A joint without finite bounds (a continuous one) keeps the nearest value.
            if (std::isfinite(lo[j]) && std::isfinite(hi[j])) draw.position[j] = random.uniform(lo[j], hi[j]);
        }
        candidates.push_back(std::move(draw));
    }
    sort_nearest(candidates, start.position);
    return candidates;
}

// A Cartesian region goal: poses drawn from it, every IK solution of each.
Expected<Candidates> cartesian_region_goals(const RobotView& robot, const CartesianRegion& region,
                                            const Boundary& start, Random& random, const Deadline& deadline) {
    if (robot.arms.size() != 1 || !cartesian_region_at_rest(region)) {
        return tl::make_unexpected(PlanningError::NotSupported);
    }
    const ArmView& arm = robot.arms.front();
    Sampler sampler(random.next());
    Candidates candidates;
    for (std::size_t k = 0; k < kRegionDraws && candidates.size() < 4 * kGoalCandidates; ++k) {
        if (deadline.expired()) return tl::make_unexpected(PlanningError::PathNotFound);
        CartesianWaypoint pose = sampler.sample(region);
        for (const Config& solution : arm_solutions(arm, pose.position, start.position)) {
            candidates.push_back(at_rest(solution));
        }
    }
    if (candidates.empty()) return tl::make_unexpected(PlanningError::InverseKinematics);
    sort_nearest(candidates, start.position);
    return candidates;
}

Expected<Candidates> goal_candidates(const PlannedRobot& planned, const WaypointOrRegion& goal, const Boundary& start,
                                     Random& random, const Deadline& deadline) {
    const RobotView& robot = planned.view();
    if (const auto* region = std::get_if<Region>(&goal)) return region_goals(robot, *region, start, random);
    if (const auto* region = std::get_if<CartesianRegion>(&goal)) {
        return cartesian_region_goals(robot, *region, start, random, deadline);
    }
    const ExactWaypoint exact = exact_of(goal);
    // The parts a multi-robot goal does not name stay where the start has them.
    auto candidates = exact_candidates(planned, exact, at_rest(start.position), true);
    if (candidates) sort_nearest(*candidates, start.position);
    return candidates;
}

bool within(const Config& values, const Config& lo, const Config& hi) {
    for (std::size_t j = 0; j < values.size(); ++j) {
        if (!(values[j] >= lo[j] && values[j] <= hi[j])) return false;
    }
    return true;
}

bool rates_within(const Boundary& state, const timing::Limits& limits) {
    for (std::size_t j = 0; j < state.velocity.size(); ++j) {
        if (!(std::fabs(state.velocity[j]) <= limits.max_velocity[j])) return false;
        if (!(std::fabs(state.acceleration[j]) <= limits.max_acceleration[j])) return false;
    }
    return true;
}

std::size_t blend_checks(const timing::Limits& limits, double duration, double resolution) {
    double fastest = 0.0;
    for (double v : limits.max_velocity) fastest = std::max(fastest, v);
    const double steps = std::ceil(fastest * duration / resolution);
    return static_cast<std::size_t>(std::clamp(steps, 1.0, 1e6)) + 1;
}

timing::Input input_of(const Boundary& start, const Boundary& goal) {
    timing::Input input;
    input.current_position = start.position;
    input.current_velocity = start.velocity;
    input.current_acceleration = start.acceleration;
    input.target_position = goal.position;
    input.target_velocity = goal.velocity;
    input.target_acceleration = goal.acceleration;
    return input;
}

// Rest to rest through several waypoints: path-following timing, every
// blend checked; a colliding corner is tightened and the path retimed.
// `first`: the path's timing with the corners as given, when the caller has
// it. `corners`: each corner's tolerance to begin with (0 stops there).
Expected<timing::PathTrajectory> time_polyline(PlanChecks& checks, const JointPath& path, const Deadline& deadline,
                                               std::optional<timing::PathTrajectory> first,
                                               std::vector<double> corners) {
    const timing::Limits& limits = checks.robot.limits;
    const std::size_t dof = path.front().size();
    std::vector<Config> configs;
    std::vector<double> times;
    for (;;) {
        if (deadline.expired()) return tl::make_unexpected(PlanningError::PathNotFound);
        auto timed = first ? tl::expected<timing::PathTrajectory, timing::PathTimingError>(std::move(*first))
                           : timing::time_path(path, limits, kBlendTolerance, corners);
        first.reset();
        if (!timed) return tl::make_unexpected(PlanningError::Internal);
        // Every loop below samples at most the trajectory's steps: refused
        // here when those are too many.
        check_sample_count(timed->duration(), checks.snapshot.settings.delta_time, limits.max_velocity.size());
        bool tightened = false;
        if (timed->waypoints().size() == path.size()) {
            for (const timing::PathPiece& piece : timed->pieces()) {
                if (!piece.blend || piece.segment == 0 || piece.segment > corners.size()) continue;
                double& corner = corners[piece.segment - 1];
                if (corner == 0.0) continue;
                // Instants no joint step apart than the resolution, and every
                // sample the trajectory will have within the blend: a blend
                // leaves the validated polyline, so its samples are checked
                // themselves, not only configurations near them.
                const double step = checks.snapshot.settings.delta_time;
                // The samples alone are close enough when a sample step moves
                // no joint further than the resolution: then only the ends.
                const std::size_t n = blend_checks(limits, step, checks.resolution()) <= 2
                                          ? 1
                                          : blend_checks(limits, piece.duration, checks.resolution());
                times.clear();
                for (std::size_t k = 0; k <= n; ++k) {
                    times.push_back(piece.start_time + piece.duration * static_cast<double>(k) / static_cast<double>(n));
                }
                const double end = piece.start_time + piece.duration;
                for (auto k = static_cast<std::size_t>(std::max(std::floor(piece.start_time / step), 0.0));; ++k) {
                    const double t = static_cast<double>(k) * step;  // as PathTrajectory::sample stamps them
                    if (t > end) break;
                    if (t >= piece.start_time) times.push_back(t);
                }
                // In time order, so that neighbours lie close: configurations
                // near one checked with room are known free without a check.
                std::sort(times.begin(), times.end());
                configs.resize(times.size());
                for (std::size_t k = 0; k < times.size(); ++k) {
                    configs[k].resize(dof);
                    timed->at_time(times[k], configs[k].data(), nullptr, nullptr);
                }
                if (!checks.configs_along_free(configs)) {
                    corner = corner / 4.0 < kSmallestCornerTolerance ? 0.0 : corner / 4.0;
                    tightened = true;
                }
            }
        } else {
            // Repeated waypoints: the corners no longer match; stop at each.
            if (std::any_of(corners.begin(), corners.end(), [](double c) { return c != 0.0; })) {
                std::fill(corners.begin(), corners.end(), 0.0);
                continue;
            }
        }
        if (tightened) continue;
        return std::move(*timed);
    }
}

}  // namespace plan_detail

using namespace plan_detail;

// ---------------------------------------------------------------------------

collision::batch::Validator& PlanWorkspace::validator(const Snapshot& snapshot, const RobotView& robot) {
    if (!validator_ || scene_ != snapshot.scene || robot_ != robot.scene_index) {
        const collision::SceneRobot& entry = snapshot.scene->robots.at(robot.scene_index);
        validator_.reset();
        validator_ = std::make_unique<collision::batch::Validator>(
            collision::batch::build_model(snapshot.scene, *entry.robot));
        scene_ = snapshot.scene;
        robot_ = robot.scene_index;
    }
    return *validator_;
}

collision::QueryContext& PlanWorkspace::context() {
    if (!context_) context_ = std::make_unique<collision::QueryContext>();
    return *context_;
}

bool Boundary::at_rest() const {
    return std::all_of(velocity.begin(), velocity.end(), [](double v) { return v == 0.0; }) &&
           std::all_of(acceleration.begin(), acceleration.end(), [](double a) { return a == 0.0; });
}

PlanChecks::PlanChecks(const Snapshot& snapshot, const RobotView& robot, std::vector<std::size_t> scene_robots,
                       PlanWorkspace& workspace)
    : snapshot(snapshot), robot(robot), scene_robots(std::move(scene_robots)), workspace(workspace) {
    if (this->scene_robots.size() == 1) {
        validator = &workspace.validator(snapshot, robot);
    } else {
        std::vector<const RobotView*> views;
        for (std::size_t index : this->scene_robots) views.push_back(&snapshot.robots.at(index));
        multi = std::make_unique<MultiRobotSpace>(snapshot, views, resolution());
    }
}

PlanChecks::~PlanChecks() = default;

bool PlanChecks::config_free(const Config& q) {
    if (!enabled) return true;
    return validator ? validator->configs_free(q.data(), 1) : multi->config_free(q);
}

bool PlanChecks::configs_free(const std::vector<Config>& configs) {
    if (!enabled) return true;
    if (validator) return validator->configs_free(configs);
    return std::all_of(configs.begin(), configs.end(), [this](const Config& q) { return multi->config_free(q); });
}

bool PlanChecks::configs_along_free(const std::vector<Config>& configs) {
    if (!enabled) return true;
    if (!validator) return configs_free(configs);
    // No pad and no edges: each configuration, or the room around a checked
    // neighbour for the box two consecutive ones span.
    return validator->motion_free(configs, {}, INFINITY);
}

bool PlanChecks::edge_free(const Config& a, const Config& b) {
    if (!enabled) return true;
    return validator ? validator->edge_free(a, b, resolution()) : multi->edge_free(a, b);
}

Space& PlanChecks::search_space(const Config& start, const std::vector<Config>& goals) {
    if (!validator) return *multi;
    search_ = std::make_unique<ValidatorSpace>(
        *validator, resolution(), sampling_bounds(robot.limits.min_position, robot.limits.max_position, start, goals));
    return *search_;
}

bool PlanChecks::motion_free(const Trajectory& trajectory, bool edges) {
    if (!enabled) return true;
    const auto& positions = trajectory.positions;
    if (!validator) {
        if (!edges) return configs_free(positions);
        for (std::size_t k = 1; k < positions.size(); ++k) {
            if (!edge_free(positions[k - 1], positions[k])) return false;
        }
        return positions.size() != 1 || config_free(positions.front());
    }
    double step = 0.0;
    for (std::size_t k = 1; k < trajectory.times.size(); ++k) step = std::max(step, trajectory.times[k] - trajectory.times[k - 1]);
    return validator->motion_free(positions, pad(step), edges ? resolution() : INFINITY);
}

const std::vector<double>& PlanChecks::pad(double step) {
    // Between two samples h apart a joint whose acceleration stays within A
    // leaves the box the samples span by at most A h^2 / 8.
    pad_.resize(robot.dof);
    for (std::size_t j = 0; j < robot.dof; ++j) pad_[j] = robot.limits.max_acceleration[j] * step * step / 8.0 * (1.0 + 1e-6);
    return pad_;
}

bool PlanChecks::trajectory_free(const Trajectory& trajectory, bool edges) {
    return motion_free(trajectory, edges) && dynamic_free(trajectory);
}

bool PlanChecks::dynamic_free(const Trajectory& trajectory) {
    if (!enabled) return true;
    if (!snapshot.dynamic || snapshot.dynamic->empty()) return true;
    Config part;
    for (std::size_t k = 0; k < trajectory.positions.size(); ++k) {
        std::size_t offset = 0;
        for (std::size_t index : scene_robots) {
            const std::size_t dof = snapshot.robots.at(index).dof;
            const Config& q = trajectory.positions[k];
            part.assign(q.begin() + static_cast<std::ptrdiff_t>(offset),
                        q.begin() + static_cast<std::ptrdiff_t>(offset + dof));
            offset += dof;
            if (snapshot.dynamic->collides(workspace.context(), *snapshot.scene, snapshot.scene->robots.at(index), part,
                                           trajectory.times[k])) {
                return false;
            }
        }
    }
    return true;
}

void TimedPath::position_at(double time, Config& q) const {
    q.resize(polyline ? polyline->degrees_of_freedom() : sampled.degrees_of_freedom);
    if (polyline) {
        polyline->at_time(time, q.data(), nullptr, nullptr);
    } else {
        Config velocity, acceleration;
        sampled.at_time(time, q, velocity, acceleration);
    }
}

namespace plan_detail {

// Whether every joint of the motion stays within its position limits (to
// 1e-12 of them; a joint that starts outside may not go further out).
bool profiles_within_positions(const timing::Result& result, const timing::Limits& limits) {
    for (std::size_t j = 0; j < result.profiles.size(); ++j) {
        if (!timing::detail::within_positions(result.profiles[j], limits.min_position[j], limits.max_position[j],
                                              1e-12)) {
            return false;
        }
    }
    return true;
}

// Whether the sampled motion is free: every sample, and the steps between
// them at the plan's resolution (the samples alone when no joint can move
// further than the resolution in a step), of the scene and of the moving
// robots. A motion checked here has `TimedPath::checked` set.
bool motion_free(PlanChecks& checks, const Trajectory& trajectory) {
    const bool fine = blend_checks(checks.robot.limits, checks.snapshot.settings.delta_time, checks.resolution()) <= 2;
    return checks.trajectory_free(trajectory, !fine);
}

// One segment from `start` to `goal` (whose straight line the caller has
// checked when both are at rest). Time synchronisation is the shortest; it
// leaves the line, so it is kept only where its samples and the steps between
// them are free and it keeps the position limits. Otherwise phase
// synchronisation: from rest to rest on the checked line; else checked as the
// first.
Expected<TimedPath> time_segment_checked(PlanChecks& checks, const Boundary& start, const Boundary& goal) {
    const double delta_time = checks.snapshot.settings.delta_time;
    const timing::Limits& limits = checks.robot.limits;
    timing::Generator& generator = checks.workspace.generator();
    const timing::Input input = input_of(start, goal);
    timing::Result phased, synced;
    timing::Error error = generator.calculate(limits, input, timing::Options(), phased);
    if (error != timing::Error::Ok) return tl::make_unexpected(timing::to_planning_error(error));
    check_sample_count(phased.duration, delta_time, limits.max_velocity.size());  // the longer of the two
    TimedPath timed;
    Trajectory& trajectory = timed.sampled;
    const bool on_line = phased.synchronization == LowLevelMotion::Phase;
    if (on_line) {
        timing::Options time;
        time.synchronization = LowLevelMotion::Time;
        error = generator.calculate(limits, input, time, synced);
        if (error == timing::Error::Ok && synced.duration < phased.duration * (1.0 - 1e-9) &&
            profiles_within_positions(synced, limits)) {
            error = synced.sample(delta_time, trajectory);
            if (error != timing::Error::Ok) return tl::make_unexpected(timing::to_planning_error(error));
            if (motion_free(checks, trajectory)) {
                timed.checked = checks.enabled;
                return timed;
            }
        }
    }
    error = phased.sample(delta_time, trajectory);
    if (error != timing::Error::Ok) return tl::make_unexpected(timing::to_planning_error(error));
    // Rest to rest in phase: the motion follows the checked line exactly.
    if (on_line && start.at_rest() && goal.at_rest()) {
        if (!checks.dynamic_free(trajectory)) return tl::make_unexpected(PlanningError::PathNotFound);
        return timed;
    }
    if (!profiles_within_positions(phased, limits) || !motion_free(checks, trajectory)) {
        return tl::make_unexpected(PlanningError::Collision);
    }
    timed.checked = checks.enabled;
    return timed;
}

}  // namespace plan_detail

Expected<TimedPath> time_path_checked(PlanChecks& checks, const JointPath& path, const Boundary& start,
                                      const Boundary& goal, const Deadline& deadline,
                                      std::optional<timing::PathTrajectory> first) {
    const double delta_time = checks.snapshot.settings.delta_time;
    const timing::Limits& limits = checks.robot.limits;
    const bool rest = start.at_rest() && goal.at_rest();
    if (path.size() > 2 && rest) {
        return time_corners_checked(checks, path, std::vector<double>(path.size() - 2, kBlendTolerance), deadline,
                                    std::move(first));
    }
    if (path.size() <= 2) return time_segment_checked(checks, start, goal);
    TimedPath timed;
    Trajectory& trajectory = timed.sampled;
    std::vector<timing::Result> segments;
    const std::vector<Config> intermediate(path.begin() + 1, path.end() - 1);
    timing::Error error = checks.workspace.generator().calculate_waypoints(limits, input_of(start, goal), intermediate,
                                                                           timing::Options(), segments);
    if (error == timing::Error::Ok) {
        double duration = 0.0;
        for (const timing::Result& segment : segments) duration += segment.duration;
        check_sample_count(duration, delta_time, limits.max_velocity.size());
        error = timing::sample(segments, delta_time, trajectory);
    }
    if (error != timing::Error::Ok) return tl::make_unexpected(timing::to_planning_error(error));
    if (!checks.trajectory_free(trajectory, true)) return tl::make_unexpected(PlanningError::Collision);
    timed.checked = checks.enabled;
    return timed;
}

Expected<TimedPath> time_corners_checked(PlanChecks& checks, const JointPath& path, std::vector<double> corners,
                                         const Deadline& deadline, std::optional<timing::PathTrajectory> first) {
    TimedPath timed;
    auto polyline = time_polyline(checks, path, deadline, std::move(first), std::move(corners));
    if (!polyline) return tl::make_unexpected(polyline.error());
    timed.polyline = std::move(*polyline);
    // The blends are checked; only the moving robots remain.
    if (checks.snapshot.dynamic && !checks.snapshot.dynamic->empty()) {
        auto sampled = timed.polyline->sample(checks.snapshot.settings.delta_time);
        if (!sampled) return tl::make_unexpected(PlanningError::Internal);
        timed.sampled = std::move(*sampled);
        if (!checks.dynamic_free(timed.sampled)) return tl::make_unexpected(PlanningError::PathNotFound);
    }
    return timed;
}

Expected<Trajectory> sampled_trajectory(TimedPath&& timed, double delta_time) {
    if (!timed.polyline || !timed.sampled.times.empty()) return std::move(timed.sampled);
    auto sampled = timed.polyline->sample(delta_time);
    if (!sampled) return tl::make_unexpected(PlanningError::Internal);
    return std::move(*sampled);
}

double plan_loss(const TimedPath& timed, const JointPath& path, const LossWeights& weights, const RobotView& robot) {
    const ArmView* arm = robot.arms.size() == 1 ? &robot.arms.front() : nullptr;
    return motion_loss(timed.duration(), path_length(path), weights, arm ? &arm->chain : nullptr,
                       arm ? arm->offset : 0, robot.dof, [&](double t, Config& q) { timed.position_at(t, q); });
}

Settings default_settings() {
    Settings settings;
    settings.delta_time = 0.01;
    settings.pre_eps_steering = 1.0;
    settings.pre_eps_collision = 0.01;
    settings.pre_max_steps = 20000.0;
    settings.pre_optimization_steps = 10;
    settings.initial_perturbation_scale = 0.05;
    settings.perturbation_change_steps = 4;
    settings.perturbation_scale_change = 0.5;
    settings.max_optimization_steps = 8;
    settings.max_break_steps = 4;
    settings.meaningful_loss_improvement = 0.001;
    return settings;
}

Deadline plan_deadline(const Settings& settings, std::chrono::steady_clock::time_point start) {
    if (!settings.max_calculation_duration) return Deadline();
    const double ms = *settings.max_calculation_duration > 0.0 ? *settings.max_calculation_duration : 0.0;
    // The stages stop early enough to leave the final timing and sampling
    // (some 0.2 us a sample) a quarter of the budget, at most 2 ms of it.
    const double stages = ms - std::min(0.25 * ms, 2.0);
    return Deadline(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double, std::milli>(std::min(stages, 1e12))));
}

namespace plan_detail {

// [rad] A perturbation below this moves nothing a collision check could tell.
constexpr double kSmallestPerturbation = 1e-9;
// Steps an optimisation takes at most before it checks their samples.
constexpr std::size_t kUncheckedSteps = 32;
// How often a plan shortens (or searches) again around samples that grazed.
constexpr int kGrazedRounds = 8;
// A path that a quick search found (in fewer than `kAgainFewerSteps`) and
// whose timing takes more than `kAgainSlower` times the fastest motion
// between its ends is searched once more, with at most twice the first
// search's steps (at least `kAgainFewestSteps`), and the better of the two
// kept. Such a path is mostly the chance of that search: the way it
// happened upon, or a shape whose joints wait for each other; a second
// search costs about as much as the first did.
constexpr std::size_t kAgainFewerSteps = 2000;
constexpr double kAgainSlower = 1.7;
constexpr std::size_t kAgainFewestSteps = 250;

// The fastest motion between two states: the straight edge, time-
// synchronised (no joint slower than it is alone), free or not. None when
// it cannot be timed.
std::optional<double> fastest_duration(PlanChecks& checks, const Boundary& start, const Boundary& goal) {
    timing::Options options;
    options.synchronization = LowLevelMotion::Time;
    timing::Result result;
    if (checks.workspace.generator().calculate(checks.robot.limits, input_of(start, goal), options, result) !=
        timing::Error::Ok) {
        return std::nullopt;
    }
    return result.duration;
}

// Whether every sample of a timed path is free. Its edges and blends were validated at the resolution, yet
// a sample between two checked configurations can graze an obstacle, and the
// plan refuses such a trajectory in the end: an improvement whose samples
// graze is not taken, so that improving never loses a path already found.
bool samples_free(PlanChecks& checks, TimedPath& timed) {
    if (timed.checked) return true;
    // The trajectory the plan returns when the samples are free, sampled once.
    if (timed.sampled.times.empty() && timed.polyline) {
        auto sampled = timed.polyline->sample(checks.snapshot.settings.delta_time);
        if (!sampled) return false;
        timed.sampled = std::move(*sampled);
    }
    return checks.motion_free(timed.sampled, false);
}

// The samples of a trajectory that collide with the scene (found in runs of
// a few samples, one by one inside a run that collides).
std::vector<Config> colliding_samples(PlanChecks& checks, const std::vector<Config>& samples) {
    constexpr std::size_t kRun = 32;
    std::vector<Config> colliding;
    std::vector<Config> run;
    for (std::size_t begin = 0; begin < samples.size(); begin += kRun) {
        const std::size_t end = std::min(begin + kRun, samples.size());
        run.assign(samples.begin() + static_cast<std::ptrdiff_t>(begin), samples.begin() + static_cast<std::ptrdiff_t>(end));
        if (checks.configs_free(run)) continue;
        for (const Config& q : run) {
            if (!checks.config_free(q)) colliding.push_back(q);
        }
    }
    return colliding;
}

// The search space of a plan, less what its samples showed to collide. The
// edges are validated at the resolution, and a sample between two checked
// configurations can still graze an obstacle: such samples are kept here, and
// an edge that passes within the resolution of one is not free, so that the
// search and the shortcuts taken again go around them. After each round that
// grazed, edges are also checked at half the resolution of the round before
// (one robot: its validator): a path pulled tight along an obstacle (many
// shortcuts) grazes it anew at other samples in every round otherwise, and
// the rounds run out on a problem the search solves.
class GrazedSpace final : public Space {
public:
    GrazedSpace(Space& inner, double resolution, collision::batch::Validator* validator)
        : inner_(inner), resolution_(resolution), validator_(validator) {}
    std::size_t dof() const override { return inner_.dof(); }
    bool config_free(const Config& q) override { return inner_.config_free(q); }
    bool edge_free(const Config& a, const Config& b) override {
        if (passes(a, b)) return false;
        return fine_ ? validator_->edge_free(a, b, *fine_) : inner_.edge_free(a, b);
    }
    bool edge_may_be_free(const Config& a, const Config& b, bool& whole) override {
        whole = true;
        if (fine_) return edge_free(a, b);
        return !passes(a, b) && inner_.edge_may_be_free(a, b, whole);
    }
    const Config& lower() const override { return inner_.lower(); }
    const Config& upper() const override { return inner_.upper(); }

    void add(std::vector<Config> samples) {
        grazed_.insert(grazed_.end(), std::make_move_iterator(samples.begin()), std::make_move_iterator(samples.end()));
    }
    // Edges checked at half the resolution they were checked at so far.
    void refine() {
        if (validator_) fine_ = fine_.value_or(resolution_) / 2.0;
    }
    // Whether an edge of the path passes a grazed sample.
    bool touches(const JointPath& path) const {
        for (std::size_t i = 1; i < path.size(); ++i) {
            if (passes(path[i - 1], path[i])) return true;
        }
        return false;
    }

private:
    bool passes(const Config& a, const Config& b) const {
        for (const Config& q : grazed_) {
            double ab = 0.0, aq = 0.0;
            for (std::size_t j = 0; j < a.size(); ++j) {
                ab += (b[j] - a[j]) * (b[j] - a[j]);
                aq += (q[j] - a[j]) * (b[j] - a[j]);
            }
            const double t = ab > 0.0 ? std::clamp(aq / ab, 0.0, 1.0) : 0.0;
            double d = 0.0;
            for (std::size_t j = 0; j < a.size(); ++j) {
                const double x = a[j] + t * (b[j] - a[j]) - q[j];
                d += x * x;
            }
            if (d <= resolution_ * resolution_) return true;
        }
        return false;
    }

    Space& inner_;
    double resolution_;
    collision::batch::Validator* validator_;
    std::optional<double> fine_;  // the resolution of edge checks once refined
    std::vector<Config> grazed_;
};

// Improves a rest-to-rest path with intermediate waypoints by perturbing
// them one at a time (see the README, "Optimisation").
bool optimise(PlanChecks& checks, JointPath& path, TimedPath& timed, const LossWeights& weights,
              Random& random, const Deadline& deadline, std::chrono::steady_clock::time_point minimum) {
    const Settings& settings = checks.snapshot.settings;
    const std::size_t inner = path.size() - 2;
    if (inner == 0) return false;
    // The steps' samples are checked once it ends (or every few dozen steps),
    // not at every step: the check of a trajectory's samples costs more than
    // the rest of a step, and a step's samples hardly ever graze. Kept till
    // then: the path the steps started from and each step taken.
    struct Taken {
        JointPath path;
        TimedPath timed;
    };
    std::optional<Taken> origin;
    std::vector<Taken> steps;
    bool moved = false;  // a step was kept, its samples all free
    double best = plan_loss(timed, path, weights, checks.robot);
    // Goes on from the last step whose samples are all free, else from the
    // path the steps started from: improving never loses a path already found.
    const auto settle = [&]() {
        if (steps.empty()) return;
        const auto kept = last_free(steps.size(), [&](std::size_t k) { return samples_free(checks, steps[k].timed); });
        Taken& chosen = kept ? steps[*kept] : *origin;
        if (kept != steps.size() - 1) best = plan_loss(chosen.timed, chosen.path, weights, checks.robot);
        path = std::move(chosen.path);
        timed = std::move(chosen.timed);  // with the samples checked, for the result
        moved = moved || kept.has_value();
        steps.clear();
        origin.reset();
    };
    const Boundary start = at_rest(path.front());
    const Boundary goal = at_rest(path.back());
    const timing::Limits& limits = checks.robot.limits;
    double scale = settings.initial_perturbation_scale;
    std::uint64_t since_improvement = 0, since_meaningful = 0;
    JointPath candidate;
    const std::vector<double> widest(inner, kBlendTolerance);  // as time_polyline starts
    for (std::uint64_t step = 0;; ++step) {
        const bool spending = std::chrono::steady_clock::now() < minimum;
        if (!spending && (step >= settings.max_optimization_steps || since_meaningful >= settings.max_break_steps)) break;
        if (deadline.expired()) break;
        if (!(scale > kSmallestPerturbation) || !std::isfinite(scale)) {
            // Shrunk to nothing: while a minimum duration is being spent the
            // search starts again from the initial scale; else it ends here.
            if (!spending) break;
            scale = settings.initial_perturbation_scale;
            since_improvement = 0;
            if (!(scale > kSmallestPerturbation) || !std::isfinite(scale)) continue;
        }
        candidate = path;
        const std::size_t i = 1 + random.index(inner);
        for (std::size_t j = 0; j < candidate[i].size(); ++j) {
            candidate[i][j] = std::clamp(candidate[i][j] + scale * random.normal(), limits.min_position[j],
                                         limits.max_position[j]);
        }
        bool improved = false;
        // The loss before any check (blends as wide as allowed): most
        // candidates stop here, without a collision check.
        TimedPath quick;
        if (auto bound = timing::time_path(candidate, limits, kBlendTolerance, widest)) quick.polyline = std::move(*bound);
        if (quick.polyline && plan_loss(quick, candidate, weights, checks.robot) < best &&
            checks.config_free(candidate[i]) && checks.edge_free(candidate[i - 1], candidate[i]) &&
            checks.edge_free(candidate[i], candidate[i + 1])) {
            auto retimed = time_path_checked(checks, candidate, start, goal, deadline, std::move(quick.polyline));
            if (retimed) {
                const double loss = plan_loss(*retimed, candidate, weights, checks.robot);
                if (loss < best) {
                    since_meaningful = (best - loss) >= settings.meaningful_loss_improvement * best ? 0 : since_meaningful + 1;
                    best = loss;
                    if (steps.empty()) origin = Taken{path, std::move(timed)};
                    path.swap(candidate);
                    timed = std::move(*retimed);
                    steps.push_back({path, timed});
                    if (steps.size() >= kUncheckedSteps) settle();
                    improved = true;
                    since_improvement = 0;
                }
            }
        }
        if (!improved) {
            ++since_meaningful;
            if (++since_improvement >= std::max<std::uint64_t>(settings.perturbation_change_steps, 1)) {
                scale *= settings.perturbation_scale_change;
                since_improvement = 0;
            }
        }
    }
    settle();
    return moved;
}

}  // namespace plan_detail

Expected<Waypoint> region_waypoint(PlanWorkspace& workspace, const Snapshot& snapshot, const WaypointOrRegion& region,
                                   const std::optional<Config>& from, bool check) {
    PlannedRobot planned;
    if (auto found = plan_robot(snapshot, region, region, planned); !found) return tl::make_unexpected(found.error());
    const RobotView& robot = planned.view();
    const auto waypoint = [](const Boundary& state) {
        Waypoint point(state.position);
        point.velocity = state.velocity;
        point.acceleration = state.acceleration;
        return point;
    };
    if (!from) {
        auto state = start_boundary(planned, region);
        if (!state) return tl::make_unexpected(state.error());
        return waypoint(*state);
    }
    if (from->size() != robot.dof) return tl::make_unexpected(PlanningError::DegreesOfFreedom);
    Random random(snapshot.seed);
    auto candidates = goal_candidates(planned, region, at_rest(*from), random, Deadline());
    if (!candidates) return tl::make_unexpected(candidates.error());
    PlanChecks checks(snapshot, robot, planned.scene, workspace);
    checks.enabled = check;
    bool inside = false;
    for (const Boundary& candidate : *candidates) {
        if (!finite(candidate.position) || !within(candidate.position, robot.limits.min_position,
                                                   robot.limits.max_position) ||
            !rates_within(candidate, robot.limits)) {
            continue;
        }
        inside = true;
        if (checks.config_free(candidate.position)) return waypoint(candidate);
    }
    return tl::make_unexpected(inside ? PlanningError::Collision : PlanningError::GoalOutsideLimits);
}

PlanClock plan_clock(const Settings& settings, std::chrono::steady_clock::time_point began) {
    const double minimum_ms = settings.min_calculation_duration.value_or(0.0);
    PlanClock clock{plan_deadline(settings, began),
                    began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double, std::milli>(
                                    minimum_ms > 0.0 ? std::min(minimum_ms, 1e12) : 0.0))};  // NaN: none
    // The maximum wins: the minimum is never spent beyond the deadline.
    if (clock.deadline.at()) clock.minimum = std::min(clock.minimum, *clock.deadline.at());
    if (const auto& budget = settings.max_calculation_duration) {
        const double ms = *budget > 0.0 ? std::min(*budget, 1e12) : 0.0;  // NaN: none left
        clock.end = Deadline(began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double, std::milli>(ms)));
    }
    return clock;
}

void check_settings(const Settings& settings) {
    const auto refuse = [](const char* name, const char* what) {
        throw MorvekError("planning", std::string("The planner's ") + name + " must be " + what + ".");
    };
    const auto positive = [&](const char* name, double value) {
        if (!(value > 0.0) || !std::isfinite(value)) refuse(name, "finite and positive");
    };
    const auto non_negative = [&](const char* name, double value) {
        if (!(value >= 0.0) || !std::isfinite(value)) refuse(name, "finite and at least 0");
    };
    positive("pre_eps_steering", settings.pre_eps_steering);
    positive("pre_eps_collision", settings.pre_eps_collision);
    non_negative("pre_max_steps", settings.pre_max_steps);
    non_negative("initial_perturbation_scale", settings.initial_perturbation_scale);
    positive("perturbation_scale_change", settings.perturbation_scale_change);
    non_negative("meaningful_loss_improvement", settings.meaningful_loss_improvement);
    if (settings.min_calculation_duration && !std::isfinite(*settings.min_calculation_duration)) {
        refuse("min_calculation_duration", "finite [ms] or None");
    }
    if (settings.max_calculation_duration && !std::isfinite(*settings.max_calculation_duration)) {
        refuse("max_calculation_duration", "finite [ms] or None");
    }
}

Expected<Trajectory> plan_points(PlanWorkspace& workspace, const Snapshot& snapshot, const WaypointOrRegion& start,
                                 const WaypointOrRegion& goal, const LossWeights& weights, PlanReport& report,
                                 const PlanClock& clock) {
    const Settings& settings = snapshot.settings;
    const Deadline& deadline = clock.deadline;
    const auto minimum = clock.minimum;
    report.intermediate.clear();
    if (!(settings.delta_time > 0.0) || !std::isfinite(settings.delta_time)) {
        throw MorvekError("planning", "The planner's delta_time must be a positive number of seconds.");
    }
    check_settings(settings);
    Random random(snapshot.seed);

    // The robot, its start and goal candidates, validated in this order.
    PlannedRobot planned;
    if (auto found = plan_robot(snapshot, start, goal, planned); !found) return tl::make_unexpected(found.error());
    const RobotView& robot = planned.view();
    const timing::Limits& limits = robot.limits;
    if (!robot.limits_usable) return tl::make_unexpected(PlanningError::JointLimitsExceeded);
    auto start_state = start_boundary(planned, start);
    if (!start_state) return tl::make_unexpected(start_state.error());
    if (!finite(start_state->position) || !finite(start_state->velocity) || !finite(start_state->acceleration) ||
        !within(start_state->position, limits.min_position, limits.max_position) ||
        !boundary_keeps_limits(limits, start_state->position, start_state->velocity, start_state->acceleration)) {
        return tl::make_unexpected(PlanningError::JointLimitsExceeded);
    }
    auto goals = goal_candidates(planned, goal, *start_state, random, deadline);
    if (!goals) return tl::make_unexpected(goals.error());
    for (const Boundary& candidate : *goals) {
        if (!finite(candidate.position) || !finite(candidate.velocity) || !finite(candidate.acceleration) ||
            !within(candidate.position, limits.min_position, limits.max_position)) {
            return tl::make_unexpected(PlanningError::GoalOutsideLimits);
        }
        if (!boundary_keeps_limits(limits, candidate.position, candidate.velocity, candidate.acceleration)) {
            return tl::make_unexpected(PlanningError::JointLimitsExceeded);
        }
    }
    PlanChecks checks(snapshot, robot, planned.scene, workspace);
    if (!checks.config_free(start_state->position)) return tl::make_unexpected(PlanningError::Collision);
    Candidates free_goals;
    for (Boundary& candidate : *goals) {
        if (free_goals.size() >= kGoalCandidates) break;
        if (checks.config_free(candidate.position)) free_goals.push_back(std::move(candidate));
    }
    if (free_goals.empty()) return tl::make_unexpected(PlanningError::Collision);

    // The straight segment to the nearest goal it reaches.
    std::vector<Config> grazed;  // samples of a timed straight segment that collide
    for (const Boundary& candidate : free_goals) {
        if (deadline.expired()) return tl::make_unexpected(PlanningError::PathNotFound);
        if (!checks.edge_free(start_state->position, candidate.position)) continue;
        auto timed = time_path_checked(checks, {start_state->position, candidate.position}, *start_state, candidate,
                                       deadline);
        if (timed) {
            const bool checked = timed->checked;
            auto trajectory = sampled_trajectory(std::move(*timed), settings.delta_time);
            if (!trajectory || checked || checks.motion_free(*trajectory, false)) {
                return limits_checked(std::move(trajectory), limits);
            }
            // A sample grazes between checked configurations: searched instead.
            for (Config& q : colliding_samples(checks, trajectory->positions)) grazed.push_back(std::move(q));
            continue;
        }
        if (timed.error().code() != PlanningError::Collision.code() &&
            timed.error().code() != PlanningError::PathNotFound.code()) {
            return tl::make_unexpected(timed.error());
        }
    }

    // Search and simplify, time, improve. A timed path some sample of which grazes
    // an obstacle is not lost: those samples are kept, and the path is searched
    // and simplified again around them.
    SearchSettings search;
    search.steering = settings.pre_eps_steering;
    search.max_steps = settings.pre_max_steps > 0.0  // NaN: no step
                           ? static_cast<std::size_t>(std::min(settings.pre_max_steps, 1e15))
                           : 0;
    std::vector<Config> goal_positions;
    for (const Boundary& candidate : free_goals) goal_positions.push_back(candidate.position);
    GrazedSpace space(checks.search_space(start_state->position, goal_positions), checks.resolution(), checks.validator);
    space.add(std::move(grazed));
    ShortSettings shorten;
    shorten.simplify.attempts = static_cast<std::size_t>(settings.pre_optimization_steps);
    // A path searched and simplified, balanced, and timed to the goal it reached.
    struct Found {
        JointPath path;
        const Boundary* reached;
        Expected<TimedPath> timed;
    };
    const auto find = [&](const SearchSettings& steps, std::size_t* first_steps) -> std::optional<Found> {
        auto found = search_short(space, start_state->position, goal_positions, steps, shorten, random, deadline,
                                  minimum, first_steps);
        if (!found) return std::nullopt;
        balance(space, *found, limits, kBlendTolerance, deadline);
        const Boundary* goal = &free_goals.front();
        for (const Boundary& candidate : free_goals) {
            if (candidate.position == found->back()) {
                goal = &candidate;
                break;
            }
        }
        auto timed = time_path_checked(checks, *found, *start_state, *goal, deadline);
        return Found{std::move(*found), goal, std::move(timed)};
    };
    const auto loss = [&](const Found& found) { return plan_loss(*found.timed, found.path, weights, robot); };
    JointPath path;
    const Boundary* reached = &free_goals.front();
    std::optional<TimedPath> timed;
    for (int round = 0; !timed; ++round) {
        if (round >= kGrazedRounds || (round > 0 && deadline.expired())) {
            return tl::make_unexpected(PlanningError::PathNotFound);
        }
        std::size_t first_steps = 0;
        auto found = find(search, &first_steps);
        if (!found) return tl::make_unexpected(PlanningError::PathNotFound);
        if (round == 0 && found->timed && first_steps < kAgainFewerSteps && !deadline.expired()) {
            const auto fastest = fastest_duration(checks, *start_state, *found->reached);
            if (fastest && found->timed->duration() > kAgainSlower * *fastest) {
                SearchSettings capped = search;
                capped.max_steps = std::min(search.max_steps, std::max(kAgainFewestSteps, 2 * first_steps));
                auto other = find(capped, nullptr);
                if (other && other->timed && loss(*other) < loss(*found)) found = std::move(other);
            }
        }
        path = std::move(found->path);
        reached = found->reached;
        auto attempt = std::move(found->timed);
        if (!attempt) {
            return tl::make_unexpected(attempt.error().code() == PlanningError::Collision.code()
                                           ? PlanningError::PathNotFound
                                           : attempt.error());
        }
        // The optimisation takes only steps whose samples are all free; the
        // path it started from is checked (every sample, in batches, a
        // fraction of a microsecond each) when it is kept.
        if (start_state->at_rest() && reached->at_rest() &&
            optimise(checks, path, *attempt, weights, random, deadline, minimum)) {
            timed = std::move(*attempt);
            continue;
        }
        if (attempt->polyline && attempt->sampled.times.empty()) {
            auto sampled = attempt->polyline->sample(settings.delta_time);
            if (!sampled) return tl::make_unexpected(PlanningError::Internal);
            attempt->sampled = std::move(*sampled);
        }
        if (samples_free(checks, *attempt)) {
            timed = std::move(*attempt);
            continue;
        }
        auto colliding = colliding_samples(checks, attempt->sampled.positions);
        if (colliding.empty()) return tl::make_unexpected(PlanningError::PathNotFound);
        space.add(std::move(colliding));
        space.refine();
    }
    report.intermediate.assign(path.begin() + 1, path.end() - 1);
    // Every sample was checked free when the path was kept; the limits are checked here.
    return limits_checked(sampled_trajectory(std::move(*timed), settings.delta_time), limits);
}

}  // namespace morvek::planning
