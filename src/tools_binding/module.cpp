// PyInit__native: velkari_tools._native, the tools' native part (the rank-order encoder and the
// batch call) over the same core as the velkari module. Built once per process, for the first
// interpreter that imports it.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "tools_binding/calls.hpp"
#include "tools_binding/encoder_object.hpp"

namespace velkari::tools_binding {
namespace {

constexpr const char* subinterpreter_message =
    "velkari_tools._native does not support sub-interpreters: it can only be used by the first "
    "interpreter of the process that imported it";

std::atomic<std::int64_t> owner_interpreter{-1};
PyObject* module_object = nullptr;

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "velkari_tools._native", "The native part of velkari_tools.", 0, nullptr, nullptr, nullptr,
    nullptr, nullptr};

bool initialise(PyObject* module) {
    if (encode_error == nullptr) {
        encode_error = PyErr_NewExceptionWithDoc("velkari_tools._native.EncodeError",
                                                 "A fault of the core while encoding, such as a model without "
                                                 "\"oov\" meeting a cluster it has no id for.",
                                                 PyExc_Exception, nullptr);
        if (encode_error == nullptr) return false;
    }
    if (PyModule_AddObjectRef(module, "EncodeError", encode_error) < 0) return false;
    PyObject* type = encoder_type();
    return type != nullptr && PyModule_AddObjectRef(module, "Encoder", type) == 0;
}

PyObject* create_module() {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) return nullptr;
    std::int64_t expected = -1;
    if (!owner_interpreter.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
        PyErr_SetString(PyExc_ImportError, subinterpreter_message);
        return nullptr;
    }
    if (module_object != nullptr) return Py_NewRef(module_object);
    Ref module = Ref::steal(PyModule_Create(&module_definition));
    if (!module || !initialise(module.get())) return nullptr;
    module_object = Py_NewRef(module.get());
    return module.release();
}

}  // namespace
}  // namespace velkari::tools_binding

PyMODINIT_FUNC PyInit__native() {
    return velkari::tools_binding::guarded([] { return velkari::tools_binding::create_module(); });
}
