#pragma once

// Every registration function of the bindings, in the order in which
// `register_morvek_module` calls them. Each one adds one class (or a few
// closely related ones) to the module; the file that defines it is named
// beside it.

#include <pybind11/pybind11.h>

namespace morvek::bindings {

// Poses.
void register_frame(pybind11::module_& m);    // geometry/frame.cpp: Frame
void register_twist(pybind11::module_& m);    // geometry/twist.cpp: Twist

// Planning outcomes.
void register_return_code(pybind11::module_& m);     // planning/planning_error.cpp: ReturnCode
void register_planning_error(pybind11::module_& m);  // planning/planning_error.cpp: PlanningError

void register_element(pybind11::module_& m);  // geometry/element.cpp: Element

// Collision shapes and obstacles.
void register_box(pybind11::module_& m);             // geometry/shapes.cpp: Box
void register_capsule(pybind11::module_& m);         // geometry/shapes.cpp: Capsule
void register_file_reference(pybind11::module_& m);  // geometry/meshes.cpp: FileReference
void register_convex(pybind11::module_& m);          // geometry/meshes.cpp: Convex
void register_mesh_file(pybind11::module_& m);       // geometry/meshes.cpp: MeshFile
void register_cylinder(pybind11::module_& m);        // geometry/shapes.cpp: Cylinder
void register_depth_map(pybind11::module_& m);       // geometry/shapes.cpp: DepthMap
void register_point_cloud(pybind11::module_& m);     // geometry/shapes.cpp: PointCloud
void register_sphere(pybind11::module_& m);          // geometry/shapes.cpp: Sphere
// geometry/obstacle.cpp: Obstacle, its pickled state and the implicit
// conversions of shapes into obstacles.
void register_obstacle(pybind11::module_& m);

// Points.
void register_waypoint(pybind11::module_& m);                // motions/points.cpp: Waypoint
void register_cartesian_waypoint(pybind11::module_& m);      // motions/points.cpp: CartesianWaypoint
void register_multi_robot_point(pybind11::module_& m);       // motions/points.cpp: MultiRobotPoint
void register_region(pybind11::module_& m);                  // motions/points.cpp: Region
void register_cartesian_region_bound(pybind11::module_& m);  // motions/points.cpp: CartesianRegionBound
void register_cartesian_region(pybind11::module_& m);        // motions/points.cpp: CartesianRegion

// Sampling and trajectories.
void register_sampler(pybind11::module_& m);     // planning/sampler.cpp: Sampler
void register_state(pybind11::module_& m);       // planning/trajectory.cpp: State
void register_trajectory(pybind11::module_& m);  // planning/trajectory.cpp: Trajectory
// planning/future.cpp: FutureExpectedTrajectory, the result of an asynchronous plan.
void register_future_expected_trajectory(pybind11::module_& m);
// planning/path_command.cpp: the class PathCommand, then SegmentCommand, then
// PathCommand's members (its `segments` converts SegmentCommand values).
void register_path_command(pybind11::module_& m);
void register_segment_command(pybind11::module_& m);
void register_path_command_members(pybind11::module_& m);

// Robots.
void register_joint_type(pybind11::module_& m);  // robots/joint_type.cpp: JointType, exported into the module
void register_robot(pybind11::module_& m);       // robots/robot.cpp: Robot
// motions/points.cpp: MultiRobotPoint's constructor, whose signature names Robot.
void register_multi_robot_point_constructor(pybind11::module_& m);
void register_robot_arm(pybind11::module_& m);   // robots/robot.cpp: RobotArm

// Cameras.
void register_intrinsics(pybind11::module_& m);  // robots/camera.cpp: Intrinsics
void register_camera(pybind11::module_& m);      // robots/camera.cpp: Camera

// Scenes: robots, obstacles, cameras and waypoints with their lookups, scene
// updates and collision checks (robots/environment.cpp).
void register_environment(pybind11::module_& m);

// Motion requests and Cartesian paths.
void register_linear_section(pybind11::module_& m);  // motions/motion.cpp: LinearSection and its Approximation
void register_motion(pybind11::module_& m);          // motions/motion.cpp: Motion, with its pickled state
void register_linear_motion(pybind11::module_& m);   // motions/motion.cpp: LinearMotion
void register_linear_path(pybind11::module_& m);     // motions/path.cpp: LinearPath
void register_circular_path(pybind11::module_& m);   // motions/path.cpp: CircularPath
void register_path(pybind11::module_& m);            // motions/path.cpp: Path, then the conversions into it
void register_path_following_motion(pybind11::module_& m);      // motions/path.cpp: PathFollowingMotion
void register_multi_robot_linear_section(pybind11::module_& m);  // motions/bimanual.cpp: MultiRobotLinearSection
// motions/bimanual.cpp: BimanualMotion, without the constructors that name DualArm.
void register_bimanual_motion(pybind11::module_& m);
void register_low_level_motion(pybind11::module_& m);  // motions/low_level.cpp: LowLevelMotion and its enumerations
// planning/dynamic_robot_trajectory.cpp: DynamicRobotTrajectory, the last
// class before the planner.
void register_dynamic_robot_trajectory(pybind11::module_& m);
void register_planner(pybind11::module_& m);  // planning/planner.cpp: Planner, the last main class

// The `robots` submodule: DualArm, the models, ABBYuMiIRB14000 and its Arm,
// CustomRobot (robots/robots_module.cpp).
void register_robots_module(pybind11::module_& m);
// motions/bimanual.cpp: BimanualMotion's constructors from a DualArm, whose
// signatures name that class.
void register_bimanual_motion_robot_constructors(pybind11::module_& m);

// The `drivers` submodule: RobotDriverType, the classes of the installed
// driver packages, load_robot_driver (robots/drivers.cpp).
void register_drivers_module(pybind11::module_& m);
// studio/studio.cpp: CameraStream, Studio with Studio.Action and Studio.Events.
void register_studio_module(pybind11::module_& m);
// planning/trainer.cpp: Trainer, then Trainer.Result with its members, then
// the members of Trainer.
void register_trainer(pybind11::module_& m);

}  // namespace morvek::bindings
