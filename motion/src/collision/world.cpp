// The scene a query reads, the writer that publishes new scenes, and the
// query of a robot at a joint position.

#include "world.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <morvek/error.hpp>
#include <morvek/text.hpp>

#include "memory.hpp"

namespace morvek::collision {

// Linear search by pointer identity; returns null for a robot the scene doesn't hold.
const SceneRobot* Scene::find(const Robot* robot) const {
    for (const SceneRobot& entry : robots) {
        if (entry.robot.get() == robot) return &entry;
    }
    return nullptr;
}

// --- The writer ----------------------------------------------------------------------------

World::World() : scene_(std::make_shared<const Scene>()) {}

// Each writer takes the scene from edit(), changes it and passes it to publish().
void World::set_engine(Engine engine) {
    auto scene = edit();
    scene->engine = engine;
    publish(std::move(scene));
}

void World::set_margin(double margin) {
    auto scene = edit();
    scene->margin = margin;
    publish(std::move(scene));
}

// The robot at its arms' current joint positions, sharing its model.
SceneRobot World::placed(const SceneRobot& robot, const Robot& source) {
    SceneRobot result = robot;
    auto position = std::make_shared<std::vector<double>>();
    position->reserve(source.degrees_of_freedom());
    for (const Arm& arm : robot.model->arms) {
        const std::vector<double>& q = arm.arm->joint_position();
        position->insert(position->end(), q.begin(), q.end());
    }
    auto current = std::make_shared<std::vector<PlacedBody>>();
    context_.place(*robot.model, *position, *current);
    result.position = std::move(position);
    result.current = std::move(current);
    return result;
}

namespace detail::world {

// Bodies must exist before self pairs are chosen, since pairs hold body indices. The engine is the
// one used for the sampling contacts.
std::shared_ptr<const RobotModel> model_of(const Robot& robot, Engine engine) {
    auto model = std::make_shared<RobotModel>();
    build_bodies(*model, robot);
    select_self_pairs(*model, robot, engine);
    return model;
}

}  // namespace detail::world

void World::add_robot(const std::shared_ptr<Robot>& robot) {
    using namespace detail::world;
    // Adding a robot the scene already holds does nothing.
    if (scene_->find(robot.get())) return;
    const SceneRobot entry = placed({robot, model_of(*robot, scene_->engine), nullptr, nullptr}, *robot);
    auto scene = edit();
    scene->robots.push_back(entry);
    publish(std::move(scene));
}

// Rebuilds the model, for when a robot's bodies changed, and re-places it. A robot the scene
// doesn't hold is ignored.
void World::refresh_robot(const Robot* robot) {
    using namespace detail::world;
    const SceneRobot* found = scene_->find(robot);
    if (!found) return;
    SceneRobot entry = *found;
    entry.model = model_of(*robot, scene_->engine);
    replace_robot(placed(entry, *robot));
}

// Keeps the model and re-reads only the arms' joint positions.
void World::place_robot(const Robot* robot) {
    const SceneRobot* found = scene_->find(robot);
    if (!found) return;
    replace_robot(placed(*found, *robot));
}

void World::replace_robot(const SceneRobot& entry) {
    auto scene = edit();
    for (SceneRobot& robot : scene->robots) {
        // Entries are matched by the robot's shared_ptr, so the placement of every other robot is
        // kept.
        if (robot.robot == entry.robot) robot = entry;
    }
    publish(std::move(scene));
}

// --- Obstacles -----------------------------------------------------------------------------

namespace detail::world {

[[noreturn]] void fail(const std::string& message) { throw MorvekError("environment", message); }

// The obstacle's estimated memory, refused beyond the bound for one obstacle.
std::size_t checked_bytes(const Obstacle& obstacle) {
    // Example: an obstacle estimated at 300 MiB against a 256 MiB per-obstacle bound throws before
    // any item is made.
    const std::size_t bytes = collision_bytes(obstacle.collision);
    if (bytes > memory_limits().obstacle.load()) {
        fail(shape_text(obstacle.collision, obstacle.name) + " would take about " + in_mib(bytes) +
             " in the collision world: more than the " + in_mib(memory_limits().obstacle.load()) +
             " one obstacle may take.");
    }
    return bytes;
}

void check_scene_bytes(std::size_t bytes) {
    if (bytes > memory_limits().scene.load()) {
        fail("The meshes, depth maps and point clouds of the scene would take about " + in_mib(bytes) +
             " in the collision world: more than the " + in_mib(memory_limits().scene.load()) + " a scene may take.");
    }
}

// New items (sharing each one) from the list of the current ones after `change`.
template <typename Change>
std::shared_ptr<const Items> changed(const Items& items, Change&& change) {
    // `change` may edit both the list and the byte total. Items it keeps are still shared with the
    // old scene.
    std::vector<std::shared_ptr<const Item>> list = items.list();
    std::size_t bytes = items.bytes;
    change(list, bytes);
    return std::make_shared<const Items>(list, bytes);
}

}  // namespace detail::world

void World::add_obstacle(const std::shared_ptr<Obstacle>& obstacle) {
    using namespace detail::world;
    // Obstacles not meant for collision are ignored.
    if (!obstacle->for_collision) return;
    const std::size_t bytes = checked_bytes(*obstacle);
    // The items of removed obstacles still count until they are applied: so
    // when they would make this one too much, or when this obstacle (or one
    // at its address) is among them.
    if (!removed_.empty() &&
        (removed_.count(obstacle.get()) || scene_->items->bytes + bytes > memory_limits().scene.load())) {
        // Applying pending removals first can make room. For example, a 100 MiB limit, 90 MiB of
        // items with 20 MiB pending removal, and a new 20 MiB obstacle pass only after the
        // removal.
        apply_removals();
    }
    check_scene_bytes(scene_->items->bytes + bytes);
    auto item = make_item(*obstacle);
    auto scene = edit();
    scene->items = scene_->items->appended(std::move(item), bytes);
    publish(std::move(scene));
}

// Only records the pointer: the item stays in the scene until apply_removals runs, directly or
// from add_obstacle or refresh_obstacle, or until set_obstacles discards the record.
void World::remove_obstacle(const Obstacle* obstacle) { removed_.insert(obstacle); }

void World::apply_removals() {
    using namespace detail::world;
    if (removed_.empty()) return;
    auto scene = edit();
    scene->items = changed(*scene_->items, [&](auto& list, std::size_t& total) {
        const auto gone = [&](const auto& item) { return removed_.count(item->source) != 0; };
        for (const auto& item : list) {
            // Bytes are subtracted before erasing, while the removed items can still be read.
            if (gone(item)) total -= item->bytes;
        }
        list.erase(std::remove_if(list.begin(), list.end(), gone), list.end());
    });
    removed_.clear();
    publish(std::move(scene));
}

void World::refresh_obstacle(const std::shared_ptr<Obstacle>& obstacle) {
    using namespace detail::world;
    // Pending removals go first, so the item found below and the byte total don't include
    // obstacles already removed.
    apply_removals();
    const auto list = scene_->items->list();
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto& item) { return item->source == obstacle.get(); });
    const std::size_t old_bytes = found == list.end() ? 0 : (*found)->bytes;
    const std::size_t bytes = obstacle->for_collision ? checked_bytes(*obstacle) : 0;
    // The old bytes are already in the total, so a replacement is checked by its difference.
    check_scene_bytes(scene_->items->bytes - old_bytes + bytes);
    std::shared_ptr<const Item> item = obstacle->for_collision ? make_item(*obstacle) : nullptr;
    const auto index = found - list.begin();
    auto scene = edit();
    // The four cases are: a new item is appended, an existing one is replaced in place and keeps
    // its order, one that no longer collides is erased, and a non-colliding unknown obstacle
    // leaves the list as is. `index` is still valid because scene_ hasn't changed since `list` was
    // read.
    scene->items = changed(*scene_->items, [&](auto& items, std::size_t& total) {
        total = total - old_bytes + bytes;
        if (found == list.end()) {
            if (item) items.push_back(std::move(item));
        } else if (item) {
            items[static_cast<std::size_t>(index)] = std::move(item);
        } else {
            items.erase(items.begin() + index);
        }
    });
    publish(std::move(scene));
}

void World::set_obstacles(const std::vector<std::shared_ptr<Obstacle>>& obstacles) {
    using namespace detail::world;
    std::size_t total = 0;
    // Every size is checked before any item is made, so a throw leaves the scene unchanged.
    for (const auto& obstacle : obstacles) {
        if (obstacle->for_collision) total += checked_bytes(*obstacle);
    }
    check_scene_bytes(total);
    std::vector<std::shared_ptr<const Item>> items;
    for (const auto& obstacle : obstacles) {
        if (obstacle->for_collision) items.push_back(make_item(*obstacle));
    }
    auto scene = edit();
    scene->items = std::make_shared<const Items>(items, total);
    removed_.clear();  // the scene's obstacles are these alone
    publish(std::move(scene));
}

// --- Queries -------------------------------------------------------------------------------

bool QueryContext::robot_collides(const Scene& scene, const Robot* robot, const std::vector<double>& q) {
    const SceneRobot* entry = scene.find(robot);
    // A robot the scene doesn't hold never collides.
    return entry && robot_collides(scene, *entry, q);
}

bool QueryContext::robot_collides(const Scene& scene, const SceneRobot& robot, const std::vector<double>& q) {
    // The cache is keyed by the scene's address, and each new scene clears it.
    if (fcl_scene_ != &scene) {
        // Objects of another scene's bodies: drop them so the cache stays small.
        fcl_.clear();
        fcl_scene_ = &scene;
    }
    const RobotModel& model = *robot.model;
    place(model, q, placed);
    // Checks run cheapest-first: items, then self pairs, then every other robot at its stored
    // placement.
    if (bodies_hit_items(scene, model, placed) || self_collides(scene, model, placed)) return true;
    for (const SceneRobot& other : scene.robots) {
        if (other.robot == robot.robot) continue;
        if (robots_touch(scene, model, placed, *other.model, *other.current)) return true;
    }
    return false;
}

bool QueryContext::bodies_hit_items(const Scene& scene, const RobotModel& model, const std::vector<PlacedBody>& placed) {
    // Broad phase: the items whose bounds meet those of the whole robot
    // (grown by the largest margin), tested over plain arrays; then per body.
    double grow = scene.margin;
    Vec3 rlo = Vec3::Constant(std::numeric_limits<double>::infinity());
    Vec3 rhi = -rlo;
    for (std::size_t b = 0; b < placed.size(); ++b) {
        grow = std::max(grow, scene.margin + model.bodies[b].margin);
        rlo = rlo.cwiseMin(placed[b].lo);
        rhi = rhi.cwiseMax(placed[b].hi);
    }
    const double lx = rlo.x() - grow, ly = rlo.y() - grow, lz = rlo.z() - grow;
    const double hx = rhi.x() + grow, hy = rhi.y() + grow, hz = rhi.z() + grow;
    const Items& items = *scene.items;
    const std::size_t n = items.size();
    const double *lo_x = items.lo_x(), *lo_y = items.lo_y(), *lo_z = items.lo_z();
    const double *hi_x = items.hi_x(), *hi_y = items.hi_y(), *hi_z = items.hi_z();
    candidates.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const bool overlap = (lo_x[i] <= hx) & (lx <= hi_x[i]) & (lo_y[i] <= hy) & (ly <= hi_y[i]) &
                             (lo_z[i] <= hz) & (lz <= hi_z[i]);
        if (overlap) candidates.push_back(static_cast<std::uint32_t>(i));
    }
    // Once the broad phase finds no candidates, the body loop never runs.
    for (std::size_t b = 0; b < placed.size() && !candidates.empty(); ++b) {
        const PlacedBody& body = placed[b];
        const double margin = scene.margin + model.bodies[b].margin;
        for (std::uint32_t i : candidates) {
            const Item& item = items[i];
            if (!boxes_overlap(body.lo, body.hi, item.lo, item.hi, margin)) continue;
            if (body_hits_item(body, margin, item, scene.engine)) return true;
        }
    }
    return false;
}

bool QueryContext::self_collides(const Scene& scene, const RobotModel& model, const std::vector<PlacedBody>& placed) {
    for (const auto& [i, j] : model.self_pairs) {
        // Self pairs are tested with zero margin, so neither scene nor body margins apply.
        if (bodies_touch(placed[i], placed[j], 0.0, scene.engine)) return true;
    }
    return false;
}

bool QueryContext::robots_touch(const Scene& scene, const RobotModel& model, const std::vector<PlacedBody>& placed,
                                const RobotModel& other_model, const std::vector<PlacedBody>& other) {
    for (std::size_t b = 0; b < placed.size(); ++b) {
        for (std::size_t c = 0; c < other.size(); ++c) {
            // Each body pair is tested with the scene margin plus both bodies' margins. Every pair
            // is tested, with no broad phase.
            const double margin = scene.margin + model.bodies[b].margin + other_model.bodies[c].margin;
            if (bodies_touch(placed[b], other[c], margin, scene.engine)) return true;
        }
    }
    return false;
}

}  // namespace morvek::collision
