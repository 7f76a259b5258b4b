// Encoder.count_ranked: the length of the rank-order encoding, with no list of ids made.
#include "tools_binding/counting.hpp"

#include <string_view>

#include "tools_binding/calls.hpp"
#include "tools_binding/held_text.hpp"

namespace velkari::tools_binding {
namespace {

constexpr const char* count_type_message = "count_ranked() argument must be str, not %.200s";

// As the encoding calls: from this many bytes other Python threads may run meanwhile.
constexpr std::size_t count_released_min_bytes = std::size_t{64} << 10;

}  // namespace

PyObject* encoder_count_ranked(PyObject* self, PyObject* text) {
    return guarded([&]() -> PyObject* {
        if (!PyUnicode_Check(text)) {
            PyErr_Format(PyExc_TypeError, count_type_message, Py_TYPE(text)->tp_name);
            return nullptr;
        }
        const auto held = HeldText::of(text);
        if (!held) return nullptr;
        const std::string_view view = held->view();
        const tokenize::ModelEncoding& encoder = ranked_encoding_of(self);
        // The caller holds the str and this object for the whole call.
        const std::size_t count =
            run_released(view.size() >= count_released_min_bytes, [&] { return encoder.encode(view).size(); });
        return PyLong_FromSize_t(count);
    });
}

}  // namespace velkari::tools_binding
