// The class `Encoder` of velkari_tools._native.
#pragma once

#include <Python.h>

namespace velkari::tools_binding {

// The class, created at its first need and kept for the life of the process; null with the
// error of PyType_FromSpec set when it cannot be created.
PyObject* encoder_type();

// load_model(path): the Encoder of a model file, or ModelError.
PyObject* load_model(PyObject* module, PyObject* path);

}  // namespace velkari::tools_binding
