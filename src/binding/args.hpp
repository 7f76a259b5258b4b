// Binding of fast-call arguments to parameters, and the conversions of text, boolean and id
// sequence arguments, with their exact messages.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace velkari::binding {

// One callable's table: the name shown in messages and its parameters in order. Every parameter
// is required and positional-or-keyword.
struct Signature {
    const char* display_name;  // "Data.train()", "load_from_file()"
    std::array<const char*, 3> parameters;
    std::size_t count;
};

inline constexpr Signature train_signature{"Data.train()", {"train_file", "print_logs", "logs_file"}, 3};
inline constexpr Signature encode_signature{"Data.encode()", {"st"}, 1};
inline constexpr Signature decode_signature{"Data.decode()", {"tokens"}, 1};
inline constexpr Signature load_signature{"load_from_file()", {"filename"}, 1};

// Borrowed references to the values of the parameters, in parameter order.
using Arguments = std::array<PyObject*, 3>;

// Empty with a TypeError set when the call does not fit the signature.
std::optional<Arguments> parse_arguments(const Signature& signature, PyObject* const* args,
                                         Py_ssize_t nargsf, PyObject* kwnames);

// Each conversion returns empty with the exception set, named after `parameter` when it is a
// TypeError.
std::optional<std::string> convert_text(PyObject* value, const char* parameter);
// The same check, without the copy: a view of the UTF-8 form that the `str` keeps with it, valid
// while `value` lives and no Python code runs that could drop it.
std::optional<std::string_view> convert_text_view(PyObject* value, const char* parameter);
std::optional<bool> convert_bool(PyObject* value, const char* parameter);
std::optional<std::vector<TokenId>> convert_ids(PyObject* value, const char* parameter);

// "'<type name>' object cannot be converted to '<expected>'" as a TypeError.
void raise_cannot_convert(PyObject* value, const char* expected);

}  // namespace velkari::binding
