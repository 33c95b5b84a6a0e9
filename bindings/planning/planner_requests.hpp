#pragma once

// The members of Planner that take motion requests (planning/planner_requests.cpp),
// each family added by `register_planner` at its place in the class.

#include <memory>

#include <pybind11/pybind11.h>

#include <morvek/planner.hpp>

namespace morvek::bindings {

// add_motion, get_motion, load_motion_plan: right after set_seed.
void register_planner_registry(pybind11::class_<Planner, std::shared_ptr<Planner>>& cls);
// `plan` by name, for each kind of motion, for a sequence: right after `plan` of two points.
void register_planner_request_plans(pybind11::class_<Planner, std::shared_ptr<Planner>>& cls);
// `plan_async` of a Motion and of a LinearMotion: right after `plan_async` of two points.
void register_planner_request_async_plans(pybind11::class_<Planner, std::shared_ptr<Planner>>& cls);
// `plan_path` of a Motion and of a BimanualMotion: after the `plan_async` overloads.
void register_planner_path_plans(pybind11::class_<Planner, std::shared_ptr<Planner>>& cls);

}  // namespace morvek::bindings
