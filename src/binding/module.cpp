// PyInit_velkari: the module is built once per process, for the first interpreter that imports
// it; later imports get the same object.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "binding/boundary.hpp"
#include "binding/data_object.hpp"

namespace velkari::binding {
namespace {

constexpr const char* subinterpreter_message =
    "velkari does not support sub-interpreters: it can only be used by the first interpreter "
    "of the process that imported it";

std::atomic<std::int64_t> owner_interpreter{-1};
PyObject* module_object = nullptr;

PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "velkari", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Appends `name` to the module's `__all__` (created when missing), then sets the attribute.
bool add_exported(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
    }
    Ref name_object = Ref::steal(PyUnicode_FromString(name));
    if (!name_object || PyList_Append(all.get(), name_object.get()) < 0) return false;
    return PyModule_AddObjectRef(module, name, value) == 0;
}

bool initialise(PyObject* module) {
    PyObject* type = data_type();
    if (type == nullptr || !add_exported(module, "Data", type)) return false;
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    Ref function = Ref::steal(PyCMethod_New(&load_from_file_definition, module, module_name.get(), nullptr));
    if (!function) return false;
    return add_exported(module, load_from_file_definition.ml_name, function.get());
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
    if (module_object == nullptr) module_object = Py_NewRef(module.get());
    return Py_NewRef(module_object);
}

}  // namespace
}  // namespace velkari::binding

PyMODINIT_FUNC PyInit_velkari() {
    return velkari::binding::guarded([] { return velkari::binding::create_module(); });
}
