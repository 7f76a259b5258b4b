// Counting the ids of a text without making them Python objects: what a caller who budgets
// tokens (a prompt that must fit) asks most often, at the cost of the encoding alone.
#pragma once

#include <Python.h>

#include "tokenize/ranked_encoder.hpp"
#include "tokenize/ranked_pieces.hpp"

namespace velkari::tools_binding {

// The rank-order encoding of an `Encoder` object, within the pieces its model names (defined with
// the class, which owns it).
const tokenize::ModelEncoding& ranked_encoding_of(PyObject* encoder);

// Encoder.count_ranked(text): the number of ids encode_ranked(text) returns.
PyObject* encoder_count_ranked(PyObject* self, PyObject* text);

}  // namespace velkari::tools_binding
