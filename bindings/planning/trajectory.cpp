// State and Trajectory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <morvek/trajectory.hpp>

#include "bindings/common/number_lists.hpp"
#include "bindings/planning/joint_text.hpp"
#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

namespace detail::trajectory {

using Joints = std::vector<double>;
using Steps = std::vector<Joints>;

// Builds the docstring of one limit property: for "minimum" and "velocity" it begins "Get the
// minimum velocity along the trajectory for each degree of" and then repeats both words in the
// Returns section.
std::string limit_doc(const char* extreme, const char* quantity) {
    return std::string("Get the ") + extreme + " " + quantity +
           " along the trajectory for each degree of\nfreedom individually\n\nReturns:\n    Config The " + extreme +
           " " + quantity + " value for each degree of freedom\n    across the trajectory.";
}

// The getter of a sample list (a method of `cls`): a list too large for the
// memory left raises MemoryError (number_lists.hpp).
template <typename Values>
py::cpp_function sample_list(py::handle cls, Values Trajectory::*member) {
    // The lambda captures the member pointer by value and gives NumberList the address of the
    // trajectory's own field, not a copy; the trajectory is the call's self, so the field lives
    // while the result is converted. is_method makes the function bind as a method of cls.
    return py::cpp_function([member](const Trajectory& t) { return NumberList<Values>{&(t.*member)}; },
                            py::is_method(cls));
}

}  // namespace detail::trajectory

void register_state(py::module_& m) {
    py::class_<State>(m, "State", R"doc(The complete kinematic state of a robot along a trajectory

The State struct contains the kinematic information of a robot at a
given time along a trajectory. It includes the joint positions,
velocities, and accelerations.)doc")
        .def(py::init<>())
        .def_readwrite("time", &State::time, "The unscaled time")
        .def_readwrite("position", &State::position, "Joint position [rad]")
        .def_readwrite("velocity", &State::velocity, "Joint velocity [rad/s]")
        .def_readwrite("acceleration", &State::acceleration, "Joint acceleration [rad/s^2]")
        .def("__len__", [](const State& s) { return s.position.size(); }, R"doc(Get the degrees of freedom of the joint space

Returns:
    The degrees of freedom of the joint space.)doc")
        .def("__repr__", [](const State& s) {
            std::ostringstream out;
            // Time uses default stream formatting, so a time of 1.5 prints as "<morvek.State at
            // time=1.5 [s] with position= " and then the text from format_joint_vector; the space
            // after "position=" is part of the output.
            out << "<morvek.State at time=" << s.time << " [s] with position= " << format_joint_vector(s.position)
                << ">";
            return out.str();
        });
}

void register_trajectory(py::module_& m) {
    using namespace detail::trajectory;
    // cls is declared before any member is added because sample_list needs the class handle to
    // bind its getters as methods; instances are owned through std::shared_ptr.
    py::class_<Trajectory, std::shared_ptr<Trajectory>> cls(m, "Trajectory", R"doc(A robot's trajectory as a list of positions, velocities and
accelerations at specific times.

The Trajectory class represents a sequence of kinematic states of a
robot over a specified duration. It maintains lists of positions,
velocities, and accelerations at particular time stamps.)doc");
    // degrees_of_freedom converts to an unsigned 64-bit integer, so pybind11 rejects a negative
    // Python int with TypeError before the constructor runs.
    cls.def(py::init<std::uint64_t>(), py::arg("degrees_of_freedom"),
            R"doc(Create an empty trajectory with the given degrees of freedom

Parameter ``dofs``:
    The degrees of freedom of the joint space.)doc")
        .def_readwrite("id", &Trajectory::id, "Field for identifying trajectories (for the user)")
        .def_readwrite("motion", &Trajectory::motion, "Name of the motion this trajectory was planned for")
        .def_readonly("duration", &Trajectory::duration, "The total duration in [s]")
        .def_property_readonly("times", sample_list(cls, &Trajectory::times),
                               R"doc(The exact time stamps for the position, velocity, and acceleration
values. The times will usually be sampled at the delta_time distance
of the Planner class, but might deviate at the final step.)doc")
        .def_property_readonly("positions", sample_list(cls, &Trajectory::positions),
                               "The joint positions along the trajectory.")
        .def_property_readonly("velocities", sample_list(cls, &Trajectory::velocities),
                               "The joint velocities along the trajectory.")
        .def_property_readonly("accelerations", sample_list(cls, &Trajectory::accelerations),
                               "The joint accelerations along the trajectory.")
        .def_static("from_json", &Trajectory::from_json, py::arg("json"), "Loads a trajectory from a json string.")
        .def_static("from_json_file", &Trajectory::from_json_file, py::arg("file"),
                    R"doc(Loads a trajectory from a *.json file.

Parameter ``file``:
    The path to the *.json file.

Returns:
    Trajectory The loaded trajectory.)doc")
        .def("front", &Trajectory::front, R"doc(Access the first state at t=0 of the trajectory

Returns:
    The first state at t=0 of the trajectory.)doc")
        .def("back", &Trajectory::back, R"doc(Access the last state at t=duration of the trajectory

Returns:
    The last state at t=duration of the trajectory.)doc")
        .def(
            "at_time",
            [](const Trajectory& t, double time) {
                // Sized by at_time from the steps: never from the field alone.
                Joints position, velocity, acceleration;
                t.at_time(time, position, velocity, acceleration);
                // The three vectors become Python lists and are returned in the order position,
                // velocity, acceleration, so `p, v, a = t.at_time(0.5)` unpacks them in that
                // order.
                return py::make_tuple(position, velocity, acceleration);
            },
            py::arg("time"));
    // Every name is "min_" or "max_" followed by the quantity; the loop below derives each
    // docstring from that pattern, and each getter is a const member returning Joints.
    const std::pair<const char*, Joints (Trajectory::*)() const> limits[] = {
        {"min_position", &Trajectory::get_min_position},         {"max_position", &Trajectory::get_max_position},
        {"min_velocity", &Trajectory::get_min_velocity},         {"max_velocity", &Trajectory::get_max_velocity},
        {"min_acceleration", &Trajectory::get_min_acceleration}, {"max_acceleration", &Trajectory::get_max_acceleration},
    };
    for (const auto& [name, getter] : limits) {
        const std::string property(name);
        // substr(0, 3) tells min from max and substr(4) skips the underscore, so
        // "max_acceleration" gives "maximum" and "acceleration". A name that does not start with
        // "min" is treated as a maximum.
        const std::string doc = limit_doc(property.substr(0, 3) == "min" ? "minimum" : "maximum",
                                          property.substr(4).c_str());
        // pybind11 keeps its own copy of the docstring, so doc may go out of scope at the end of
        // the iteration. The getter returns Joints by value, so each read of the property gives a
        // new list.
        cls.def_property_readonly(name, getter, doc.c_str());
    }
    // Keyword names come from py::arg, so `t.slice(10, 5)` and `t.slice(start=10, steps=5)` are
    // the same call. Only scale has a default, keep_delta_time=True, so `t.scale(2.0)` keeps the
    // spacing between time steps.
    cls.def("get_step_closest_to", &Trajectory::get_step_closest_to, py::arg("position"),
            R"doc(Get step at which the trajectory is closest (in terms of the L2 norm
in joint space) to the reference position

Returns:
    size_t The step index of the closest position.)doc")
        .def("update_first_position", &Trajectory::update_first_position, py::arg("joint_position"),
             R"doc(Update the first position of the trajectory

Parameter ``joint_position``:
    The new position to set at the start of the trajectory.)doc")
        .def("reverse", &Trajectory::reverse, R"doc(Reverse the trajectory's start and goal

Returns:
    Trajectory A new trajectory with the start and end points
    reversed.)doc")
        .def("append", &Trajectory::append, py::arg("other"), R"doc(Append another trajectory to the current one.

Parameter ``other``:
    The trajectory to append. Ignores the first time step if the
    trajectory starts at zero and the trajectory to append to is
    already non-empty.)doc")
        // The reference returned is this trajectory's value, which pybind11
        // finds registered: `t += u` keeps `t` the same object.
        .def(
            "__iadd__", [](Trajectory& self, const Trajectory& other) -> Trajectory& { return self += other; },
            py::is_operator())
        .def("slice", &Trajectory::slice, py::arg("start"), py::arg("steps"),
             R"doc(Slice a trajectory starting from step start for a length of steps.

Parameter ``start``:
    The starting index of the slice.

Parameter ``steps``:
    The number of steps to include in the slice.

Returns:
    Trajectory A new trajectory containing the specified slice of the
    original.)doc")
        .def("scale", &Trajectory::scale, py::arg("speed"), py::arg("keep_delta_time") = true,
             R"doc(Temporally scale the trajectory by a given speed factor.

Parameter ``speed``:
    Factor to scale the trajectory speed (greater than 1 speeds up,
    less than 1 slows down).

Parameter ``keep_delta_time``:
    If true (default), maintains the original time intervals between
    trajectory points.

Returns:
    Trajectory A new scaled Trajectory object.)doc")
        .def("filter_path", &Trajectory::filter_path, py::arg("max_distance"),
             R"doc(Filter a path of sparse waypoints from the trajectory

The path has a maximum distance per degree of freedom between the
linear interpolation of the sparse waypoints and the original
trajectory.

Parameter ``max_distance``:
    The maximum allowable distance between joint positions.

Returns:
    std::vector<Config> A list of sparse waypoints filtered from the
    trajectory.)doc")
        .def("to_json", &Trajectory::to_json, "Serializes a trajectory to a json string.")
        .def("to_json_file", &Trajectory::to_json_file, py::arg("file"), R"doc(Saves a trajectory to a *.json file.

Parameter ``file``:
    The path to the *.json file.)doc")
        .def("as_table", &Trajectory::as_table, "To pretty print the trajectory as a table of positions")
        .def("__len__", [](const Trajectory& t) { return t.times.size(); },
             R"doc(The number of time steps within the trajectory.

Returns:
    The number of time steps within the trajectory.)doc")
        .def("__repr__",
             [](const Trajectory& t) {
                 std::ostringstream out;
                 // Only the duration is shown, with default stream formatting: a duration of 2.5
                 // prints as "<morvek.Trajectory with duration=2.5 [s]>".
                 out << "<morvek.Trajectory with duration=" << t.duration << " [s]>";
                 return out.str();
             })
        // The state: (degrees_of_freedom, id, motion, duration, times,
        // positions, velocities, accelerations), restored unchecked: the
        // library's operations check the shape before they use it.
        .def(py::pickle(
            [](const Trajectory& t) {
                // degrees_of_freedom comes first because the restoring function needs it for the
                // constructor. The sample lists go through NumberList, the same converter the
                // getters use, so a list too large for the memory left raises MemoryError while
                // pickling.
                return py::make_tuple(t.degrees_of_freedom, t.id, t.motion, t.duration, NumberList<Joints>{&t.times},
                                      NumberList<Steps>{&t.positions}, NumberList<Steps>{&t.velocities},
                                      NumberList<Steps>{&t.accelerations});
            },
            [](const py::tuple& state) {
                // Entries are read by position, so this order must match the tuple built above. A
                // tuple that is too short raises IndexError, and an entry of the wrong type makes
                // cast raise before any field is set.
                Trajectory t(state[0].cast<std::uint64_t>());
                t.id = state[1].cast<std::string>();
                t.motion = state[2].cast<std::string>();
                // The duration is taken as stored; it is not recomputed from times, so the two
                // agree only if they agreed when pickled.
                t.duration = state[3].cast<double>();
                t.times = state[4].cast<Joints>();
                t.positions = state[5].cast<Steps>();
                t.velocities = state[6].cast<Steps>();
                t.accelerations = state[7].cast<Steps>();
                // Returned by value; pybind11 moves it into the object being unpickled, and that
                // object is then owned through the class's shared_ptr holder.
                return t;
            }));
}

}  // namespace morvek::bindings
