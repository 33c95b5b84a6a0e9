#include "module/registration.hpp"

#include <string>

#include <morvek/version.hpp>

#include "bindings/geometry/register_poses.hpp"
#include "bindings/geometry/register_shapes.hpp"
#include "daemons/python/register.hpp"
#include "module/exceptions.hpp"

namespace py = pybind11;

namespace morvek::module {

namespace {

std::string version_text() {
    return std::to_string(version_number.major) + "." + std::to_string(version_number.minor) +
           "." + std::to_string(version_number.patch);
}

}  // namespace

void register_morvek_module(py::module_& m) {
    m.doc() =
        "Next-Generation Motion Planning for Robots. Calculates highly time-optimized, "
        "collision-free, and jerk-constrained motions in less than 1ms.";
    m.attr("__version__") = version_text();

    register_exceptions_module(m);
    m.attr("MorvekError") = m.attr("exceptions").attr("MorvekError");

    // Classes, submodules and functions, in this order. A class comes before
    // every registration that uses one of its values as a default or names it
    // as a base; an implicit conversion comes right after its target class.
    bindings::register_frame(m);           // 4  Frame
    bindings::register_twist(m);           // 5  Twist
    bindings::register_element(m);         // 8  Element
    bindings::register_box(m);             // 9  Box
    bindings::register_capsule(m);         // 10 Capsule
    bindings::register_file_reference(m);  // 11 FileReference
    bindings::register_convex(m);          // 12 Convex
    bindings::register_mesh_file(m);       // 13 MeshFile
    bindings::register_cylinder(m);        // 14 Cylinder
    bindings::register_depth_map(m);       // 15 DepthMap
    bindings::register_point_cloud(m);     // 16 PointCloud
    bindings::register_sphere(m);          // 17 Sphere
    bindings::register_obstacle(m);        // 18 Obstacle, its pickled state, the conversions from shapes
    daemons::register_start_studio_daemon(m);     // 54 start_studio_daemon
    daemons::register_start_telemetry_daemon(m);  // 55 start_telemetry_daemon
}

}  // namespace morvek::module
