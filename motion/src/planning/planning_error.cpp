/*
 * Defines the fixed PlanningError values, each a code with a message. Only Success has a positive
 * code, 1, and each failure has its own negative code from -1 to -10. Callers tell outcomes apart
 * by comparing code() with the codes of these constants.
 */
#include <morvek/planning_error.hpp>

namespace morvek {

const PlanningError PlanningError::Success{1, "Finished successfully"};
const PlanningError PlanningError::Internal{-1, "Internal error"};
const PlanningError PlanningError::NotSupported{-2, "Not supported"};
const PlanningError PlanningError::MotionNotFound{-3, "Motion with the given name not found"};
const PlanningError PlanningError::WaypointRegionMismatch{-4, "Waypoint and region kinds do not match"};
const PlanningError PlanningError::DegreesOfFreedom{-5, "Mismatch of the degrees of freedom"};
const PlanningError PlanningError::PathNotFound{-6, "No collision-free path found"};
const PlanningError PlanningError::InverseKinematics{-7, "Inverse kinematics found no solution"};
const PlanningError PlanningError::JointLimitsExceeded{-8, "Joint limits exceeded"};
const PlanningError PlanningError::GoalOutsideLimits{-9, "Goal outside the joint limits"};
const PlanningError PlanningError::Collision{-10, "Start or goal in collision"};

}  // namespace morvek
