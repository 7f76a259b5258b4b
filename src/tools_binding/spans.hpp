// Where each id of an encoding stands in its text: what offsets, truncation and a view of the
// tokens need, computed once in the core's own cluster walk.
#pragma once

#include <Python.h>

#include "model/data.hpp"

namespace velkari::tools_binding {

// The model record of an `Encoder` object (defined with the class, which owns it).
const model::Data& record_of(PyObject* encoder);

// Encoder.token_spans(text, ids, with_cut=False): for each id, (start, end), or with `with_cut`
// (start, end, cut), in code points.
PyObject* encoder_token_spans(PyObject* self, PyObject* args);

}  // namespace velkari::tools_binding
