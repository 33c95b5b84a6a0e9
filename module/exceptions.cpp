#include "module/exceptions.hpp"

#include <morvek/error.hpp>

namespace py = pybind11;

namespace morvek::module {

namespace {

using ExceptionStore = py::gil_safe_call_once_and_store<py::exception<MorvekError>>;
using LoadProjectStore = py::gil_safe_call_once_and_store<py::exception<MorvekLoadProjectError>>;

ExceptionStore morvek_error_store;
LoadProjectStore load_project_error_store;

// Sets the stored Python class as the pending error when `exception` is an
// `Error` (or derived from it); any other exception goes on to the next
// translator.
template <class Error, py::gil_safe_call_once_and_store<py::exception<Error>>& store>
void translate(std::exception_ptr exception) {
    if (!exception) {
        return;
    }
    try {
        std::rethrow_exception(exception);
    } catch (const Error& error) {
        // The text may quote file names or file contents that are not UTF-8:
        // keep such bytes visible as \xNN rather than losing the message.
        const std::string text = error.what();
        const auto message = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
            text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
        if (!message) {
            return;  // decoding failed (out of memory): that error stays pending
        }
        PyErr_SetObject(store.get_stored().ptr(), message.ptr());
    }
}

void translate_morvek_error(std::exception_ptr exception) {
    translate<MorvekError, morvek_error_store>(exception);
}

void translate_load_project_error(std::exception_ptr exception) {
    translate<MorvekLoadProjectError, load_project_error_store>(exception);
}

}  // namespace

void register_exceptions_module(py::module_& module) {
    const std::string name = py::cast<std::string>(module.attr("__name__")) + ".exceptions";
    auto exceptions = py::reinterpret_borrow<py::module_>(PyImport_AddModule(name.c_str()));
    if (!exceptions) {
        throw py::error_already_set();
    }
    exceptions.doc() = "Exceptions sub-module of the Morvek Library.";
    module.attr("exceptions") = exceptions;

    morvek_error_store.call_once_and_store_result([&] {
        return py::exception<MorvekError>(exceptions, "MorvekError", PyExc_Exception);
    });
    py::register_exception_translator(translate_morvek_error);

    load_project_error_store.call_once_and_store_result([&] {
        return py::exception<MorvekLoadProjectError>(
            exceptions, "MorvekLoadProjectError", morvek_error_store.get_stored().ptr());
    });
    py::register_exception_translator(translate_load_project_error);
}

}  // namespace morvek::module
