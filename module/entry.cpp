/*
 * Implements the extension's init body. It refuses interpreters other than 3.8, creates the module
 * and runs the registration. Each failure returns nullptr with a Python error pending, and a
 * failing registration becomes an ImportError.
 */
#include "module/entry.hpp"

#include <exception>

#include "module/core/version_gate.hpp"

namespace py = pybind11;

namespace morvek::module {

namespace {

constexpr const char* compiled_version = "3.8";

}  // namespace

PyObject* enter_module(PyModuleDef& definition, Registration registration) {
    const char* version = Py_GetVersion();
    if (!utils::is_python38(version)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the "
                     "interpreter version is incompatible: %s.",
                     compiled_version, version);
        return nullptr;
    }

    py::detail::get_internals();
    // Takes ownership of the new reference. It is null when creation failed and set an error.
    auto module = py::reinterpret_steal<py::module_>(PyModule_Create2(&definition, 1013));
    if (!module) {
        return nullptr;
    }
    try {
        registration(module);
        // Hands the reference to the caller, so the wrapper's destructor does not release it.
        return module.release().ptr();
    } catch (py::error_already_set& error) {
        // Puts the error back as the pending Python error so its type can be tested.
        error.restore();
        // An interrupt or exit request is not a failure of the module.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return nullptr;
        }
        // Chains the pending error as the cause of a new ImportError.
        py::raise_from(PyExc_ImportError, "initialization failed");
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    return nullptr;
}

}  // namespace morvek::module
