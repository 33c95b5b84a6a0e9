// A test-only extension module built with the same entry as `morvek`: it lets
// the tests throw native errors through a bound call, make the entry's
// registration fail on demand (MORVEK_TESTHOOKS_FAIL) and exercise the view
// facility on classes held by std::shared_ptr.
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <morvek/dynamic_robot_trajectory.hpp>
#include <morvek/environment.hpp>
#include <morvek/error.hpp>
#include <morvek/obstacle.hpp>
#include <morvek/path_command.hpp>
#include <morvek/planner.hpp>
#include <morvek/planning_error.hpp>
#include <morvek/points.hpp>
#include <morvek/trajectory.hpp>

#include "bindings/common/views.hpp"
#include "bindings/planning/dynamic_robot_trajectory_views.hpp"
#include "bindings/planning/expected.hpp"
#include "module/core/log.hpp"
#include "module/entry.hpp"

namespace py = pybind11;

// Owners of views, all held by std::shared_ptr: a pair whose first member
// shares its address, and an owner with a variant, a vector and an optional.
namespace hooks {

struct Leaf {
    std::vector<double> values;
};

struct Pair {
    Leaf first;
    Leaf second;
};

struct Owner {
    std::variant<Leaf, Pair> item;
    std::vector<Leaf> items;
    std::optional<Pair> maybe;
};

}  // namespace hooks

template <>
struct morvek::bindings::ViewMembers<hooks::Pair> {
    static constexpr auto list = std::make_tuple(&hooks::Pair::first, &hooks::Pair::second);
};

namespace {

void register_view_owners(py::module_& m) {
    using namespace hooks;
    using morvek::bindings::def_view_property;
    py::class_<Leaf, std::shared_ptr<Leaf>>(m, "Leaf")
        .def(py::init([](std::vector<double> values) { return Leaf{std::move(values)}; }), py::arg("values"))
        .def_readwrite("values", &Leaf::values);
    py::class_<Pair, std::shared_ptr<Pair>> pair(m, "Pair");
    pair.def(py::init([](const Leaf& first, const Leaf& second) { return Pair{first, second}; }));
    def_view_property(pair, "first", &Pair::first);
    def_view_property(pair, "second", &Pair::second);
    py::class_<Owner, std::shared_ptr<Owner>> owner(m, "Owner");
    owner.def(py::init<>());
    def_view_property(owner, "item", &Owner::item);
    def_view_property(owner, "items", &Owner::items);
    def_view_property(owner, "maybe", &Owner::maybe);
}

void throw_error(const std::string& kind, const std::string& type, const std::string& message) {
    if (kind == "morvek") {
        throw morvek::MorvekError(type, message);
    }
    if (kind == "load_project") {
        throw morvek::MorvekLoadProjectError(type, message);
    }
    if (kind == "runtime") {
        throw std::runtime_error(message);
    }
    throw std::invalid_argument("unknown kind: " + kind);
}

// Planning results as the planner hands them over (import morvek first): n
// trajectories (their ids "0", "1", ...) or a path, or the Collision error
// when n is negative; `kept` returns a stored result, which is copied.
void register_planning_results(py::module_& m) {
    using morvek::Expected;
    using morvek::PlanningError;
    using morvek::Trajectory;
    const auto error = tl::make_unexpected(PlanningError::Collision);
    m.def("trajectory_result", [error](int n) -> Expected<Trajectory> {
        if (n < 0) return error;
        Trajectory t(3);
        t.id = "0";
        return t;
    });
    m.def("trajectories_result", [error](int n) -> Expected<std::vector<Trajectory>> {
        if (n < 0) return error;
        std::vector<Trajectory> all;
        for (int i = 0; i < n; ++i) all.emplace_back(2).id = std::to_string(i);
        return all;
    });
    m.def("path_result", [error](int n) -> Expected<morvek::PathCommand> {
        if (n < 0) return error;
        return morvek::PathCommand{{0.0, 1.0}, {}};
    });
    m.def("planning_error", [](std::int32_t code, const std::string& description) {
        return PlanningError(code, description);
    });
    // A list of dynamic robot trajectories handed out as views, as a
    // planner's (import morvek first).
    struct DynamicTrajectories {
        std::vector<morvek::DynamicRobotTrajectory> items;
    };
    py::class_<DynamicTrajectories, std::shared_ptr<DynamicTrajectories>> owner(m, "DynamicTrajectories");
    owner.def(py::init<>());
    morvek::bindings::def_view_property(owner, "items", &DynamicTrajectories::items);
    static Expected<Trajectory> kept = Trajectory(1);
    m.def("kept_trajectory_result", []() -> const Expected<Trajectory>& { return kept; });
}

void registration(py::module_& m) {
    const char* fail = std::getenv("MORVEK_TESTHOOKS_FAIL");
    const std::string mode = fail != nullptr ? fail : "";
    if (mode == "runtime") {
        throw std::runtime_error("registration failed on purpose");
    }
    if (mode == "morvek") {
        throw morvek::MorvekError("hooks", "registration failed on purpose");
    }
    if (mode == "python") {
        m.attr("__dict__") = py::none();  // a failing attribute assignment
    }
    m.def("throw_error", &throw_error, py::arg("kind"), py::arg("type"), py::arg("message"));
    m.def("log_warn", &morvek::log::log_warn);
    m.def("log_error", &morvek::log::log_error);
    // Obstacle arguments, for the implicit conversions of shapes into Obstacle
    // (import morvek first).
    m.def("obstacle_argument", [](std::shared_ptr<morvek::Obstacle> o) { return o; }, py::arg("obstacle"));
    m.def("obstacle_list_argument", [](std::vector<std::shared_ptr<morvek::Obstacle>> v) { return v; },
          py::arg("obstacles"));
    register_view_owners(m);
    // Scenes from project files, which the module reads only through the
    // planner (import morvek first).
    m.def("load_environment", &morvek::Environment::load_from_project_file, py::arg("path"));
    // Motion plan files, which the module only reads (import morvek first).
    m.def("save_motion_plan", &morvek::Planner::save_motion_plan, py::arg("planner"), py::arg("file"),
          py::arg("nodes"));
    // The collision engine alone ("fcl") or the fast tier ("fast"), for the tests and benchmarks that
    // compare them.
    m.def("set_collision_engine", [](morvek::Environment& env, const std::string& engine) {
        if (engine != "fast" && engine != "fcl") throw std::invalid_argument("unknown engine: " + engine);
        env.set_engine(engine == "fcl" ? morvek::Environment::Engine::fcl : morvek::Environment::Engine::fast);
    });
    // What a MultiRobotPoint holds, which Python cannot read: (name, kind index) per entry.
    m.def("robot_point_entries", [](const morvek::MultiRobotPoint& point) {
        std::vector<std::pair<std::string, std::size_t>> entries;
        for (const auto& [name, value] : point) entries.emplace_back(name, value.index());
        return entries;
    });
    register_planning_results(m);
}

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_morvek_testhooks", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__morvek_testhooks() {
    return morvek::module::enter_module(definition, registration);
}
