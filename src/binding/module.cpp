// PyInit_velkari: the module is built once per process, for the first interpreter that imports
// it; later imports get the same object.
#include <Python.h>

#include "binding/boundary.hpp"
#include "binding/data_object.hpp"
#include "pyshared/single_interpreter.hpp"

namespace velkari::binding {
namespace {

constexpr const char* subinterpreter_message =
    "velkari does not support sub-interpreters: it can only be used by the first interpreter "
    "of the process that imported it";

// The method table is null because initialise creates load_from_file itself and passes it through
// add_exported, which also lists it in `__all__`. No per-module state is reserved: the class
// pointer is a process-wide static.
PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "velkari", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
pyshared::SingleInterpreterModule velkari_module{module_definition, subinterpreter_message};

// Appends `name` to the module's `__all__` (created when missing), then sets the attribute.
bool add_exported(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing `__all__` is replaced by a new list; another error stays pending and ends
        // the import.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        // The module takes its own reference, so `all` still owns one for the append below.
        if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
    }
    Ref name_object = Ref::steal(PyUnicode_FromString(name));
    if (!name_object || PyList_Append(all.get(), name_object.get()) < 0) return false;
    return PyModule_AddObjectRef(module, name, value) == 0;
}

bool initialise(PyObject* module) {
    // Borrowed: data_type keeps the owning reference for later calls, so a Ref here would release
    // one too many.
    PyObject* type = data_type();
    if (type == nullptr || !add_exported(module, "Data", type)) return false;
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    // The function object keeps a pointer to the definition, which must therefore outlive it; the
    // module name becomes its `__module__`.
    Ref function = Ref::steal(PyCMethod_New(&load_from_file_definition, module, module_name.get(), nullptr));
    if (!function) return false;
    return add_exported(module, load_from_file_definition.ml_name, function.get());
}

PyObject* create_module() { return velkari_module.create(initialise); }

}  // namespace
}  // namespace velkari::binding

PyMODINIT_FUNC PyInit_velkari() {
    return velkari::binding::guarded([] { return velkari::binding::create_module(); });
}
