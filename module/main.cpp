#include "module/entry.hpp"
#include "module/registration.hpp"

namespace {

PyModuleDef morvek_definition = {
    PyModuleDef_HEAD_INIT,
    "morvek",  // name
    nullptr,   // docstring: set by the registration
    -1,        // no per-module state
    nullptr,   // methods: all added by the registration
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_morvek() {
    return morvek::module::enter_module(morvek_definition, morvek::module::register_morvek_module);
}
