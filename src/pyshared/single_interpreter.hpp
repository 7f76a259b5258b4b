// A module built once per process, for the first interpreter that imports it; later imports from
// that interpreter get the same object, and any other interpreter gets ImportError. The modules
// keep process-wide state (their types, the ints of ids), which one interpreter's objects must
// not share with another's.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "pyshared/ref.hpp"

namespace velkari::pyshared {

struct SingleInterpreterModule {
    PyModuleDef& definition;
    const char* other_interpreter_message;
    std::atomic<std::int64_t> owner{-1};
    PyObject* made = nullptr;

    // `initialise(module)` adds the module's contents; false with a Python error set on failure.
    template <class Initialise>
    PyObject* create(Initialise&& initialise) {
        const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (interpreter == -1) return nullptr;
        std::int64_t expected = -1;
        if (!owner.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
            PyErr_SetString(PyExc_ImportError, other_interpreter_message);
            return nullptr;
        }
        if (made != nullptr) return Py_NewRef(made);
        Ref module = Ref::steal(PyModule_Create(&definition));
        if (!module || !initialise(module.get())) return nullptr;
        if (made == nullptr) made = Py_NewRef(module.get());
        return Py_NewRef(made);
    }
};

}  // namespace velkari::pyshared
