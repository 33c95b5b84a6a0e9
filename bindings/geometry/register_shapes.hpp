#pragma once

#include <pybind11/pybind11.h>

namespace morvek::bindings {

// Rows 9 to 18 of the registration order: the collision shapes and Obstacle.
void register_box(pybind11::module_& m);
void register_capsule(pybind11::module_& m);
void register_file_reference(pybind11::module_& m);
void register_convex(pybind11::module_& m);
void register_mesh_file(pybind11::module_& m);
void register_cylinder(pybind11::module_& m);
void register_depth_map(pybind11::module_& m);
void register_point_cloud(pybind11::module_& m);
void register_sphere(pybind11::module_& m);
void register_obstacle(pybind11::module_& m);  // with its pickled state and the conversions from shapes

}  // namespace morvek::bindings
