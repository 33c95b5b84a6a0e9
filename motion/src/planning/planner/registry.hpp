#pragma once

// The planner's motion requests: its registry of named motions and the hooks
// the request overloads run their plans through (the planner's plan lock,
// workspace and result fields; its queue of async plans).

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <morvek/planner.hpp>

#include "plan.hpp"
#include "roadmap.hpp"

namespace morvek::planning {

struct MotionRegistry {
    mutable std::mutex mutex;
    std::map<std::string, AnyMotion> motions;
    std::shared_ptr<const MotionPlan> motion_plan;  // the loaded roadmap, if any
};

MotionRegistry& registry_of(PlannerState& state);

// Runs `plan` as one plan of the planner: under its plan lock, on its
// workspace; the time it took and the report's intermediate positions become
// the planner's last results.
void run_plan(PlannerState& state, const std::function<void(PlanWorkspace&, PlanReport&)>& plan);

// Queues `plan` as one of the planner's async plans; a library error in it
// becomes `Internal`.
std::shared_future<Expected<Trajectory>> plan_async_task(const std::shared_ptr<PlannerState>& state,
                                                         std::function<Expected<Trajectory>(PlannerState&)> plan);

}  // namespace morvek::planning
