#include <morvek/planner.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <exception>
#include <mutex>
#include <random>
#include <utility>

#include <morvek/error.hpp>

#include "../../collision/world.hpp"
#include "../../trajectory/call_budget.hpp"
#include "dynamic.hpp"
#include "plan.hpp"
#include "pool.hpp"
#include "registry.hpp"
#include "snapshot.hpp"

namespace morvek {

namespace planning {

// The seed of a new planner's generator: plans are reproducible by default.
constexpr std::uint64_t kDefaultPlannerSeed = 0x6d6f7276656bULL;

namespace detail::planner {

// The plans running in the library, on any thread. stop_all_plans waits for
// them: the end of the process destroys the library's static objects (the
// PlanningError constants a plan copies, among others), and a thread the
// library does not own (a daemon Python thread inside `plan`) may still be
// planning then.
struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t count = 0;
};

// Never destroyed: a plan may end while the process exits.
Running& running() {
    static Running* const plans = new Running;
    return *plans;
}

// One running plan, from its start (before it waits for its planner) to its end.
class RunningPlan {
public:
    RunningPlan() {
        std::lock_guard<std::mutex> lock(running().mutex);
        ++running().count;
    }
    ~RunningPlan() {
        {
            std::lock_guard<std::mutex> lock(running().mutex);
            --running().count;
        }
        running().ended.notify_all();
    }
    RunningPlan(const RunningPlan&) = delete;
    RunningPlan& operator=(const RunningPlan&) = delete;
};

// How long stop_all_plans waits for the running plans, which end at once
// once stopped: a bound for a loop that would not look at its deadline.
constexpr std::chrono::seconds kStoppingPlans{5};

}  // namespace detail::planner

struct PlannerState {
    // The planner whose result fields the plans write, under `results_mutex`.
    // Its destructor clears it and does not wait: a plan queued or running
    // then keeps what it reads alive (this state, its snapshot, its copy of
    // the request) and its result reaches its future alone.
    Planner* owner = nullptr;

    std::mutex plan_mutex;  // one plan at a time; guards the workspace
    PlanWorkspace workspace;

    std::mutex results_mutex;  // guards the owner's two result fields

    std::mutex seed_mutex;
    std::mt19937_64 generator{kDefaultPlannerSeed};

    // Async plans. One pool task at a time runs a planner's queue, one plan
    // per task, so queued plans never hold pool threads waiting for the
    // plan mutex while other planners' plans wait.
    std::mutex queue_mutex;
    std::deque<std::function<void()>> queue;  // not started yet
    bool scheduled = false;                   // a pool task is queued or running for this planner

    MotionRegistry registry;  // named motions and the loaded motion plan

    static void enqueue(const std::shared_ptr<PlannerState>& self, std::function<void()> task) {
        // In a forked child, this planner's queue may wait on a pool task the
        // parent's pool left behind: the child's pool takes it over first.
        ThreadPool::adopt_inherited();
        std::unique_lock<std::mutex> lock(self->queue_mutex);
        self->queue.push_back(std::move(task));
        if (self->scheduled) return;
        self->scheduled = true;
        try {
            ThreadPool::shared().submit([self] { run_next(self); });
        } catch (...) {
            self->queue.pop_back();
            self->scheduled = false;
            throw;
        }
    }

    static void run_next(const std::shared_ptr<PlannerState>& self) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(self->queue_mutex);
            task = std::move(self->queue.front());
            self->queue.pop_front();
        }
        task();  // never throws: a plan's failure is in its future
        std::lock_guard<std::mutex> lock(self->queue_mutex);
        if (!self->queue.empty()) {
            ThreadPool::shared().submit([self] { run_next(self); });
            return;
        }
        self->scheduled = false;
    }

    // A point-to-point plan, as one plan of the planner (`run_plan`).
    Expected<Trajectory> run(const Snapshot& snapshot, const WaypointOrRegion& start, const WaypointOrRegion& goal) {
        Expected<Trajectory> result = tl::make_unexpected(PlanningError::PathNotFound);
        run_plan(*this, [&](PlanWorkspace& workspace, PlanReport& report) {
            // One budget for the call: a sampling that reaches its end answers PathNotFound.
            const PlanClock clock = plan_clock(snapshot.settings, std::chrono::steady_clock::now());
            try {
                const morvek::detail::CallBudget budget(clock.end.at(), plans_stopped);
                result = plan_points(workspace, snapshot, start, goal, LossWeights{}, report, clock);
            } catch (const morvek::detail::CallBudget::Spent&) {
            }
        });
        return result;
    }
};

MotionRegistry& registry_of(PlannerState& state) { return state.registry; }

void run_plan(PlannerState& state, const std::function<void(PlanWorkspace&, PlanReport&)>& plan) {
    const detail::planner::RunningPlan running;
    ThreadPool::adopt_inherited();
    std::lock_guard<std::mutex> plan_lock(state.plan_mutex);
    const auto began = std::chrono::steady_clock::now();
    PlanReport report;
    plan(state.workspace, report);
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    std::lock_guard<std::mutex> results_lock(state.results_mutex);
    if (!state.owner) return;
    state.owner->last_calculation_duration = elapsed;
    state.owner->last_intermediate_positions = std::move(report.intermediate);
}

std::shared_future<Expected<Trajectory>> plan_async_task(
    const std::shared_ptr<PlannerState>& state, std::function<Expected<Trajectory>(PlannerState&)> plan) {
    auto promise = std::make_shared<std::promise<Expected<Trajectory>>>();
    std::shared_future<Expected<Trajectory>> future = promise->get_future().share();
    auto task = [state = state.get(), plan = std::move(plan), promise]() {
        try {
            promise->set_value(plan(*state));
        } catch (...) {
            try {
                promise->set_value(tl::make_unexpected(PlanningError::Internal));
            } catch (...) {  // the value was set; its failure came after
            }
        }
    };
    PlannerState::enqueue(state, std::move(task));
    return future;
}

namespace detail::planner {

std::shared_ptr<Environment> environment_of(std::shared_ptr<Robot> robot) {
    if (!robot) throw MorvekError("planning", "The planner needs a robot, not None.");
    return std::make_shared<Environment>(std::move(robot));
}

std::shared_ptr<Environment> checked(std::shared_ptr<Environment> environment) {
    if (!environment) throw MorvekError("planning", "The planner needs an environment, not None.");
    return environment;
}

}  // namespace detail::planner

double default_delta_time(const Environment& environment) {
    double fastest = 0.0;
    for (const auto& robot : environment.get_robots()) {
        const auto rate = robot->control_rate();
        if (rate && std::isfinite(*rate) && *rate > fastest) fastest = *rate;
    }
    return fastest > 0.0 ? 1.0 / fastest : 0.01;
}

std::shared_ptr<Snapshot> scene_snapshot(const Environment& environment) {
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->scene = environment.scene();
    const auto& entries = snapshot->scene->robots;
    snapshot->robots.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        snapshot->robots.push_back(view_of(*entries[i].robot));
        snapshot->robots.back().scene_index = i;
    }
    return snapshot;
}

}  // namespace planning

void stop_all_plans() {
    planning::plans_stopped.store(true);
    auto& running = planning::detail::planner::running();
    std::unique_lock<std::mutex> lock(running.mutex);
    running.ended.wait_for(lock, planning::detail::planner::kStoppingPlans, [&] { return running.count == 0; });
}

void resume_plans_after_fork() { planning::ThreadPool::adopt_inherited(); }

Planner::Planner(std::shared_ptr<Environment> environment, double delta_time)
    : environment(planning::detail::planner::checked(std::move(environment))),
      delta_time(delta_time),
      state_(std::make_shared<planning::PlannerState>()) {
    if (!(delta_time > 0.0) || !std::isfinite(delta_time)) {
        throw MorvekError("planning", "The planner's delta_time must be a positive number of seconds.");
    }
    const planning::Settings defaults = planning::default_settings();
    pre_eps_steering = defaults.pre_eps_steering;
    pre_eps_collision = defaults.pre_eps_collision;
    pre_max_steps = defaults.pre_max_steps;
    pre_optimization_steps = defaults.pre_optimization_steps;
    initial_perturbation_scale = defaults.initial_perturbation_scale;
    perturbation_change_steps = defaults.perturbation_change_steps;
    perturbation_scale_change = defaults.perturbation_scale_change;
    max_optimization_steps = defaults.max_optimization_steps;
    max_break_steps = defaults.max_break_steps;
    meaningful_loss_improvement = defaults.meaningful_loss_improvement;
    state_->owner = this;
}

Planner::Planner(std::shared_ptr<Environment> environment)
    : Planner(environment, planning::default_delta_time(*planning::detail::planner::checked(environment))) {}

Planner::Planner(std::shared_ptr<Robot> robot, double delta_time)
    : Planner(planning::detail::planner::environment_of(std::move(robot)), delta_time) {}

Planner::Planner(std::shared_ptr<Robot> robot) : Planner(planning::detail::planner::environment_of(std::move(robot))) {}

Planner::~Planner() {
    std::lock_guard<std::mutex> lock(state_->results_mutex);
    state_->owner = nullptr;
}

void Planner::set_seed(std::optional<unsigned int> seed) {
    const std::uint64_t value = seed ? *seed : std::random_device{}();
    std::lock_guard<std::mutex> lock(state_->seed_mutex);
    state_->generator.seed(value);
}

std::shared_ptr<const planning::Snapshot> Planner::snapshot() {
    if (!environment) throw MorvekError("planning", "The planner has no environment (it was set to None).");
    auto snapshot = planning::scene_snapshot(*environment);
    planning::Settings& settings = snapshot->settings;
    settings.delta_time = delta_time;
    settings.pre_eps_steering = pre_eps_steering;
    settings.pre_eps_collision = pre_eps_collision;
    settings.pre_max_steps = pre_max_steps;
    settings.pre_optimization_steps = pre_optimization_steps;
    settings.initial_perturbation_scale = initial_perturbation_scale;
    settings.perturbation_change_steps = perturbation_change_steps;
    settings.perturbation_scale_change = perturbation_scale_change;
    settings.max_optimization_steps = max_optimization_steps;
    settings.max_break_steps = max_break_steps;
    settings.meaningful_loss_improvement = meaningful_loss_improvement;
    if (min_calculation_duration) settings.min_calculation_duration = *min_calculation_duration;
    if (max_calculation_duration) settings.max_calculation_duration = *max_calculation_duration;
    if (!dynamic_robot_trajectories.empty()) {
        snapshot->dynamic = std::make_shared<planning::DynamicObstacles>(*snapshot->scene, dynamic_robot_trajectories);
    }
    {
        std::lock_guard<std::mutex> lock(state_->seed_mutex);
        snapshot->seed = state_->generator();
    }
    return snapshot;
}

Expected<Trajectory> Planner::plan(const WaypointOrRegion& start, const WaypointOrRegion& goal) {
    return plan(snapshot(), start, goal);
}

Expected<Trajectory> Planner::plan(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                   const WaypointOrRegion& start, const WaypointOrRegion& goal) {
    if (!snapshot) throw MorvekError("planning", "A plan needs a snapshot of the planner.");
    return state_->run(*snapshot, start, goal);
}

std::shared_future<Expected<Trajectory>> Planner::plan_async(const WaypointOrRegion& start,
                                                             const WaypointOrRegion& goal) {
    auto snapshot = this->snapshot();
    auto promise = std::make_shared<std::promise<Expected<Trajectory>>>();
    std::shared_future<Expected<Trajectory>> future = promise->get_future().share();
    auto task = [state = state_.get(), snapshot = std::move(snapshot), start, goal, promise]() {
        try {
            promise->set_value(state->run(*snapshot, start, goal));
        } catch (...) {
            try {
                promise->set_value(tl::make_unexpected(PlanningError::Internal));
            } catch (...) {  // the value was set; its failure came after
            }
        }
    };
    planning::PlannerState::enqueue(state_, std::move(task));
    return future;
}

double Planner::last_duration() const {
    std::lock_guard<std::mutex> lock(state_->results_mutex);
    return last_calculation_duration;
}

std::vector<std::vector<double>> Planner::last_positions() const {
    std::lock_guard<std::mutex> lock(state_->results_mutex);
    return last_intermediate_positions;
}

}  // namespace morvek
