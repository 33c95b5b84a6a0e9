// PathCommand and SegmentCommand. The class PathCommand is created first,
// then SegmentCommand, then PathCommand's members, whose `segments` converts
// SegmentCommand values.

#include <memory>
#include <sstream>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/path_command.hpp>

#include "bindings/common/views.hpp"
#include "bindings/planning/joint_text.hpp"
#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

// Registers only the bare class with its holder; its members are attached later through the class
// object looked up by name, so this must run before register_path_command_members.
void register_path_command(py::module_& m) {
    py::class_<PathCommand, std::shared_ptr<PathCommand>>(
        m, "PathCommand", "Represents a robot path that can be followed by a robot controller");
}

// The fields convert by value: reading goal yields a new list, so changing that list in place
// leaves the segment unchanged, and only assigning a whole list updates it.
void register_segment_command(py::module_& m) {
    py::class_<SegmentCommand, std::shared_ptr<SegmentCommand>>(m, "SegmentCommand",
                                                                "Represents a single segment of a robot path command")
        .def_readwrite("goal", &SegmentCommand::goal, "The goal joint position of this segment [rad]")
        .def_readwrite("blending", &SegmentCommand::blending, "Distance around waypoints for blending [m]")
        .def_readwrite("max_speed", &SegmentCommand::max_speed, "Relative max. Cartesian speed")
        .def_readwrite("is_cartesian_linear", &SegmentCommand::is_cartesian_linear,
                       "Whether this segment is linear in Cartesian space");
}

void register_path_command_members(py::module_& m) {
    // Reopens the class object already registered under this name, with the same shared_ptr
    // holder, so the definitions below attach to it; the lookup raises if it is missing.
    py::class_<PathCommand, std::shared_ptr<PathCommand>> cls(m.attr("PathCommand"));
    cls.def_readwrite("start", &PathCommand::start, "The start joint position of this path");
    // Items read from `segments` are views of the stored segments; replacing
    // the list gives the items read before their own copies.
    def_view_property(cls, "segments", &PathCommand::segments, "Segments of this path");
    // Both lengths are recomputed by PathCommand on every read; nothing is cached on the Python
    // side.
    cls.def_property_readonly("length", &PathCommand::get_length, "Get total length of the path")
        .def_property_readonly("cumulative_lengths", &PathCommand::get_cumulative_lengths,
                               R"doc(Get list of cumulative lengths (Euclidian distance) between the start
and segment goal)doc")
        .def_static("from_trajectory", &PathCommand::from_trajectory, py::arg("trajectory"), py::arg("max_distance"),
                    "Convert a trajectory to a path command")
        .def("__repr__", [](const PathCommand& p) {
            // Prints one line for the start plus one per segment goal, e.g. start [0, 3.14159]
            // with one goal [1, 2] gives "with 1 segments", then "[0, 3.142]" and "[1, 2]"; an
            // empty path shows only the start line.
            std::ostringstream out;
            out << "<morvek.PathCommand with " << p.segments.size() << " segments:\n";
            out << "  [" << format_joint_vector(p.start) << "]\n";
            for (const SegmentCommand& s : p.segments) out << "  [" << format_joint_vector(s.goal) << "]\n";
            out << ">";
            return out.str();
        });
}

}  // namespace morvek::bindings
