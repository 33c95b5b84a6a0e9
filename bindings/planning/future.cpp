// FutureExpectedTrajectory: the result of an asynchronous plan, blocked on
// (get, wait) or awaited in a coroutine (__await__, __next__). The motion
// library fulfils the shared state; the bindings only read it.

#include <chrono>
#include <future>

#include <pybind11/pybind11.h>

#include <morvek/planner.hpp>
#include <morvek/planning_error.hpp>
#include <morvek/trajectory.hpp>

#include "bindings/planning/expected.hpp"
#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

namespace detail::future {

using FutureTrajectory = std::shared_future<Expected<Trajectory>>;

// The standard library leaves `get` and `wait` on a handle without state
// undefined; raise its own error for it instead. In a child made by fork(),
// a plan queued in the parent before the fork runs once the child's pool has
// taken it over: every use of a future starts that pool.
void require_state(const FutureTrajectory& future) {
    if (!future.valid()) throw std::future_error(std::future_errc::no_state);
    resume_plans_after_fork();
}

}  // namespace detail::future

void register_future_expected_trajectory(py::module_& m) {
    using detail::future::FutureTrajectory;
    using detail::future::require_state;
    // Local to this module: another extension binding the same future type
    // keeps its own class.
    py::class_<FutureTrajectory>(m, "FutureExpectedTrajectory", py::module_local())
        // Both block with the interpreter lock held; the plan runs on the
        // library's pool, which never calls into Python.
        .def("get",
             [](const FutureTrajectory& future) -> const Expected<Trajectory>& {
                 require_state(future);
                 return future.get();  // converted as a copy: the state keeps its result
             })
        .def("wait",
             [](const FutureTrajectory& future) {
                 require_state(future);
                 future.wait();
             })
        .def("__await__", [](const FutureTrajectory& future) { return FutureTrajectory(future); })
        // One poll that never blocks: None while the plan runs (asyncio then
        // reschedules the coroutine), then StopIteration carrying the result.
        .def("__next__", [](const FutureTrajectory& future) {
            require_state(future);
            if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
            py::object result = py::cast(future.get());
            py::object stop = py::reinterpret_steal<py::object>(
                PyObject_CallFunctionObjArgs(PyExc_StopIteration, result.ptr(), nullptr));
            if (!stop) throw py::error_already_set();
            PyErr_SetObject(PyExc_StopIteration, stop.ptr());
            throw py::error_already_set();
        });
}

}  // namespace morvek::bindings
