#include "module/registration.hpp"

#include <string>

#include <morvek/version.hpp>
#include <morvek/warnings.hpp>

#include "bindings/register.hpp"
#include "daemons/python/register.hpp"
#include "module/core/log.hpp"
#include "module/exceptions.hpp"
#include "module/unconstructed.hpp"

namespace py = pybind11;

namespace morvek::module {

namespace detail::registration {

std::string version_text() {
    return std::to_string(version_number.major) + "." + std::to_string(version_number.minor) +
           "." + std::to_string(version_number.patch);
}

}  // namespace detail::registration

void register_morvek_module(py::module_& m) {
    // The motion library's warnings (a URDF file's undefined material) are
    // the module's log records.
    set_warning_receiver(&log::log_warn);

    m.doc() =
        "Next-Generation Motion Planning for Robots. Calculates highly time-optimized, "
        "collision-free, and jerk-constrained motions in less than 1ms.";
    m.attr("__version__") = detail::registration::version_text();

    register_exceptions_module(m);
    m.attr("MorvekError") = m.attr("exceptions").attr("MorvekError");

    // Classes, submodules and functions, in this order, which is part of the
    // module's interface: it fixes the order of `vars(morvek)`, and a class
    // must be registered before any definition that uses one of its values as
    // a default (Frame() in signatures), names it as a base (Element) or as a
    // target of an implicit conversion (Obstacle follows the shapes).
    bindings::register_frame(m);
    bindings::register_twist(m);
    bindings::register_return_code(m);
    bindings::register_planning_error(m);
    bindings::register_element(m);
    bindings::register_box(m);
    bindings::register_capsule(m);
    bindings::register_file_reference(m);
    bindings::register_convex(m);
    bindings::register_mesh_file(m);
    bindings::register_cylinder(m);
    bindings::register_depth_map(m);
    bindings::register_point_cloud(m);
    bindings::register_sphere(m);
    bindings::register_obstacle(m);
    bindings::register_waypoint(m);
    bindings::register_cartesian_waypoint(m);
    bindings::register_multi_robot_point(m);
    bindings::register_region(m);
    bindings::register_cartesian_region_bound(m);
    bindings::register_cartesian_region(m);
    bindings::register_sampler(m);
    bindings::register_state(m);
    bindings::register_trajectory(m);
    bindings::register_future_expected_trajectory(m);
    bindings::register_path_command(m);
    bindings::register_segment_command(m);
    bindings::register_path_command_members(m);
    bindings::register_joint_type(m);
    bindings::register_robot(m);
    bindings::register_multi_robot_point_constructor(m);
    bindings::register_robot_arm(m);
    bindings::register_intrinsics(m);
    bindings::register_camera(m);
    bindings::register_environment(m);
    bindings::register_linear_section(m);
    bindings::register_motion(m);
    bindings::register_linear_motion(m);
    bindings::register_linear_path(m);
    bindings::register_circular_path(m);
    bindings::register_path(m);
    bindings::register_path_following_motion(m);
    bindings::register_multi_robot_linear_section(m);
    bindings::register_bimanual_motion(m);
    bindings::register_low_level_motion(m);
    bindings::register_dynamic_robot_trajectory(m);
    bindings::register_planner(m);
    bindings::register_robots_module(m);
    bindings::register_bimanual_motion_robot_constructors(m);
    bindings::register_drivers_module(m);
    bindings::register_studio_module(m);
    bindings::register_trainer(m);
    daemons::register_start_studio_daemon(m);
    daemons::register_start_telemetry_daemon(m);

    guard_unconstructed_instances(m);
}

}  // namespace morvek::module
