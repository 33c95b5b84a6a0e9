// Dynamic collision checking: each moving robot's bodies are built by the
// collision world's own code and placed, for a query, at the robot's state
// along its trajectory.

#include "dynamic.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <morvek/error.hpp>

#include "../../collision/world.hpp"

namespace morvek::planning {

struct DynamicObstacles::Entry {
    const Robot* identity = nullptr;  // compared only: the planned robot is never its own obstacle
    collision::RobotModel model;
    Trajectory trajectory;
    double time_offset = 0.0;
    double margin = 0.0;  // the largest of its bodies' own margins
};

namespace {

// Scratch of one thread's queries (a query runs on one thread; the
// obstacles themselves are immutable and shared).
struct DynScratch {
    std::vector<double> position, velocity, acceleration;
    std::vector<collision::PlacedBody> moving;
};

DynScratch& dyn_scratch() {
    thread_local DynScratch scratch;
    return scratch;
}

// The bounds of all placed bodies.
void dyn_bounds(const std::vector<collision::PlacedBody>& placed, collision::Vec3& lo, collision::Vec3& hi) {
    lo = collision::Vec3::Constant(std::numeric_limits<double>::infinity());
    hi = -lo;
    for (const auto& body : placed) {
        lo = lo.cwiseMin(body.lo);
        hi = hi.cwiseMax(body.hi);
    }
}

// The largest margin of a body of the model.
double dyn_largest_margin(const collision::RobotModel& model) {
    double largest = 0.0;
    for (const auto& body : model.bodies) largest = std::max(largest, body.margin);
    return largest;
}

}  // namespace

DynamicObstacles::DynamicObstacles(const collision::Scene& scene, const std::vector<DynamicRobotTrajectory>& entries) {
    (void)scene;  // the bodies are the robots' own; the scene's margin is read per query
    entries_.reserve(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const DynamicRobotTrajectory& source = entries[k];
        const std::string which = "The dynamic robot trajectory " + std::to_string(k);
        Robot& robot = source.executing_robot();  // throws for no robot or other degrees of freedom
        try {
            source.trajectory.check();
        } catch (const MorvekError& error) {
            throw MorvekError("planning", which + " is not a valid trajectory: " + error.what());
        }
        if (source.trajectory.size() == 0) throw MorvekError("planning", which + " has no steps.");
        if (!std::isfinite(source.time_offset)) {
            throw MorvekError("planning", which + " has a time offset that is not a finite number.");
        }
        auto entry = std::make_unique<Entry>();
        entry->identity = &robot;
        collision::build_bodies(entry->model, robot);
        entry->trajectory = source.trajectory;
        entry->time_offset = source.time_offset;
        entry->margin = dyn_largest_margin(entry->model);
        entries_.push_back(std::move(entry));
    }
}

DynamicObstacles::~DynamicObstacles() = default;

bool DynamicObstacles::empty() const { return entries_.empty(); }

bool DynamicObstacles::collides(collision::QueryContext& context, const collision::Scene& scene,
                                const collision::SceneRobot& planned, const std::vector<double>& q, double t) const {
    if (entries_.empty()) return false;
    const collision::RobotModel& model = *planned.model;
    std::size_t dof = 0;
    for (const auto& arm : model.arms) dof += arm.dof;
    bool finite = q.size() == dof;
    for (std::size_t j = 0; finite && j < dof; ++j) finite = std::isfinite(q[j]);
    if (!finite) {
        throw MorvekError("planning", "A joint position for dynamic collision checking must hold " +
                                          std::to_string(dof) + " finite values.");
    }
    DynScratch& scratch = dyn_scratch();
    context.place(model, q, context.placed);
    collision::Vec3 lo, hi;
    dyn_bounds(context.placed, lo, hi);
    const double planned_margin = dyn_largest_margin(model);
    for (const auto& entry : entries_) {
        if (entry->identity == planned.robot.get() || entry->model.bodies.empty()) continue;
        entry->trajectory.at_time(t - entry->time_offset, scratch.position, scratch.velocity, scratch.acceleration);
        context.place(entry->model, scratch.position, scratch.moving);
        collision::Vec3 moving_lo, moving_hi;
        dyn_bounds(scratch.moving, moving_lo, moving_hi);
        const double grow = scene.margin + planned_margin + entry->margin;
        if (!collision::boxes_overlap(lo, hi, moving_lo, moving_hi, grow)) continue;
        if (context.robots_touch(scene, model, context.placed, entry->model, scratch.moving)) return true;
    }
    return false;
}

}  // namespace morvek::planning
