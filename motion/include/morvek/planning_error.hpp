#pragma once

// The outcome of a planning call: a code with a short description, the named
// outcomes of the planner, and the value-or-error that planning calls return.

#include <cstdint>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace morvek {

namespace utils {

// A signed code and its description. Codes above zero mean success.
class ReturnCode {
public:
    ReturnCode(std::int32_t code, std::string description) : code_(code), description_(std::move(description)) {}

    std::int32_t code() const { return code_; }
    std::string description() const { return description_; }

private:
    std::int32_t code_;
    std::string description_;
};

}  // namespace utils

// Why a planning call has no result. `Success` is the only positive code;
// every failure is negative, so it is false where a truth value is asked.
class PlanningError : public utils::ReturnCode {
public:
    using ReturnCode::ReturnCode;

    static const PlanningError Success;
    static const PlanningError Internal;
    static const PlanningError NotSupported;
    static const PlanningError MotionNotFound;
    static const PlanningError WaypointRegionMismatch;
    static const PlanningError DegreesOfFreedom;
    static const PlanningError PathNotFound;
    static const PlanningError InverseKinematics;
    static const PlanningError JointLimitsExceeded;
    static const PlanningError GoalOutsideLimits;
    static const PlanningError Collision;
};

// The result of a planning call, or the reason there is none.
template <typename T>
using Expected = tl::expected<T, PlanningError>;

}  // namespace morvek
