// The whole-corpus learner's part of velkari_tools._native: the class `Learner` and `split_pieces`.
#pragma once

#include <Python.h>

namespace velkari::tools_binding {

// Adds `Learner` and `split_pieces` to the module; false with the error set when it cannot.
bool add_learn_objects(PyObject* module);

}  // namespace velkari::tools_binding
