// The Python class `Data`: one model record per instance, and the borrow flag that decides which
// calls may use it at the same time.
#pragma once

#include <Python.h>

#include "model/data.hpp"

namespace velkari::binding {

struct DataObject {
    PyObject_HEAD
    model::Data record;
    // 0: unused; n > 0: n calls hold shared access; -1: one call holds exclusive access.
    // The interpreter lock serialises every access to it.
    Py_ssize_t borrow;
};

// The class, created at its first need and kept for the life of the process; null with the
// error of PyType_FromSpec set when it cannot be created.
PyObject* data_type();

// A new Data object holding `record`.
PyObject* new_data_object(model::Data record);

// The module function `load_from_file`.
extern PyMethodDef load_from_file_definition;

}  // namespace velkari::binding
