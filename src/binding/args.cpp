// The argument parser and the three conversions. Every message here is part of the interface.
#include "binding/args.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "pyshared/ref.hpp"

namespace velkari::binding {

using pyshared::Ref;

namespace {

constexpr const char* text_label = "str";
constexpr const char* bool_label = "bool";
constexpr const char* sequence_label = "Sequence";
constexpr const char* str_as_ids_message = "a str cannot be taken as a sequence of token ids";
constexpr const char* out_of_range_message = "out of range integral type conversion attempted";
constexpr const char* unnamed_type = "<failed to extract type name>";
// numpy's boolean scalar, recognised by its type name so that the module does not import numpy:
// numpy 1 names the type "numpy.bool_", numpy 2 "numpy.bool".
constexpr const char* numpy_bool_names[] = {"numpy.bool_", "numpy.bool"};
// 16 Mi ids (32 MB): more than any real id list, far less than a false length could claim.
constexpr std::size_t reserve_cap_ids = std::size_t{1} << 24;

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string quoted_list(const std::vector<const char*>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        ((list += '\'') += names[i]) += '\'';
    }
    return list;
}

// Replaces a pending TypeError (exactly that type) by "argument '<parameter>': <its text>",
// keeping its cause; any other pending exception stays as it is.
void name_argument(const char* parameter) {
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    if (!raised || Py_TYPE(raised.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(raised.release());
        return;
    }
    Ref text = Ref::steal(PyObject_Str(raised.get()));
    if (!text) return;
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
    if (!message) return;
    Ref named = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!named) return;
    PyException_SetCause(named.get(), PyException_GetCause(raised.get()));  // steals the cause
    PyErr_SetRaisedException(named.release());
}

}  // namespace

void raise_cannot_convert(PyObject* value, const char* expected) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(value)));
    if (!name) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", unnamed_type, expected);
        return;
    }
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), expected);
}

std::optional<Arguments> parse_arguments(const Signature& signature, PyObject* const* args,
                                         Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    const auto n = static_cast<Py_ssize_t>(signature.count);
    // 1. Too many positional arguments ("arguments" even for one parameter).
    if (given > n) {
        PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd were given",
                     signature.display_name, n, given);
        return std::nullopt;
    }
    // 2. Positional arguments fill the parameters from the first on.
    Arguments values{};
    for (Py_ssize_t i = 0; i < given; ++i) values[i] = args[i];
    // 3. Keywords in call order; the first offending one ends parsing.
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t length = 0;
        const char* name = PyUnicode_AsUTF8AndSize(keyword, &length);
        if (name == nullptr) PyErr_Clear();  // unreadable names (lone surrogates) match nothing
        std::size_t match = signature.count;
        for (std::size_t p = 0; name != nullptr && p < signature.count; ++p) {
            if (std::string_view(name, static_cast<std::size_t>(length)) == signature.parameters[p]) match = p;
        }
        if (match == signature.count) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                         signature.display_name, keyword);
            return std::nullopt;
        }
        if (values[match] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                         signature.display_name, signature.parameters[match]);
            return std::nullopt;
        }
        values[match] = args[given + k];
    }
    // 4. Every parameter needs a value.
    std::vector<const char*> missing;
    for (std::size_t p = 0; p < signature.count; ++p) {
        if (values[p] == nullptr) missing.push_back(signature.parameters[p]);
    }
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", signature.display_name,
                     missing.size(), missing.size() == 1 ? "argument" : "arguments",
                     quoted_list(missing).c_str());
        return std::nullopt;
    }
    return values;
}

std::optional<std::string> convert_text(PyObject* value, const char* parameter) {
    const std::optional<std::string_view> text = convert_text_view(value, parameter);
    if (!text) return std::nullopt;
    return std::string(*text);
}

std::optional<std::string_view> convert_text_view(PyObject* value, const char* parameter) {
    if (!PyType_HasFeature(Py_TYPE(value), Py_TPFLAGS_UNICODE_SUBCLASS)) {
        raise_cannot_convert(value, text_label);
        name_argument(parameter);
        return std::nullopt;
    }
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &length);
    if (utf8 == nullptr) return std::nullopt;  // a lone surrogate: the encoding error, unnamed
    return std::string_view(utf8, static_cast<std::size_t>(length));
}

std::optional<bool> convert_bool(PyObject* value, const char* parameter) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyBool_Type) return value == Py_True;
    if (std::any_of(std::begin(numpy_bool_names), std::end(numpy_bool_names),
                    [&](const char* name) { return std::strcmp(type->tp_name, name) == 0; })) {
        inquiry truth = type->tp_as_number != nullptr ? type->tp_as_number->nb_bool : nullptr;
        if (truth == nullptr) {
            PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                         reinterpret_cast<PyObject*>(type));
            name_argument(parameter);
            return std::nullopt;
        }
        const int result = truth(value);
        if (result == 0 || result == 1) return result == 1;
        name_argument(parameter);
        return std::nullopt;
    }
    raise_cannot_convert(value, bool_label);
    name_argument(parameter);
    return std::nullopt;
}

std::optional<std::vector<TokenId>> convert_ids(PyObject* value, const char* parameter) {
    // 1. A str is a sequence, but never one of ids.
    if (PyType_HasFeature(Py_TYPE(value), Py_TPFLAGS_UNICODE_SUBCLASS)) {
        PyErr_SetString(PyExc_TypeError, str_as_ids_message);
        name_argument(parameter);
        return std::nullopt;
    }
    if (!PySequence_Check(value)) {
        raise_cannot_convert(value, sequence_label);
        name_argument(parameter);
        return std::nullopt;
    }
    // 2. Reserve what the sequence reports; a failing __len__ only costs the reservation. The
    // length is the sequence's own claim (a __len__ may say 2**62 and yield two items, and a
    // range may be far longer than any valid id list), so the advance reservation is capped:
    // past the cap the vector grows as items actually arrive.
    std::vector<TokenId> ids;
    const Py_ssize_t reported = PySequence_Size(value);
    if (reported < 0) {
        PyErr_Clear();
    } else {
        ids.reserve(std::min(static_cast<std::size_t>(reported), reserve_cap_ids));
    }
    // 3. An exact list or tuple of exact ints runs no Python code while it is read, so its items
    // can be read in place; the first item of another kind hands over to the general loop.
    std::size_t done = 0;
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
        PyObject** items = PySequence_Fast_ITEMS(value);
        const std::size_t size = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(value));
        ids.resize(size);
        for (; done < size; ++done) {
            PyObject* item = items[done];
            if (!PyLong_CheckExact(item)) break;
            const auto* number = reinterpret_cast<PyLongObject*>(item);
            if (!PyUnstable_Long_IsCompact(number)) break;  // the general loop raises
            const Py_ssize_t id = PyUnstable_Long_CompactValue(number);
            if (id < 0 || id > 0xFFFF) break;
            ids[done] = static_cast<TokenId>(id);
        }
        if (done == size) return ids;
        ids.resize(done);
    }
    // 4. Items in iteration order. Their __index__ may run Python code that calls back into the
    // module, so nothing here points into a Python object across an item.
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) {
        name_argument(parameter);
        return std::nullopt;
    }
    for (std::size_t skipped = 0; skipped < done; ++skipped) {
        Ref item = Ref::steal(PyIter_Next(iterator.get()));  // already read in place
        if (!item) break;
    }
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        const long id = PyLong_AsLong(item.get());
        if (id == -1 && PyErr_Occurred()) {
            name_argument(parameter);
            return std::nullopt;
        }
        if (id < 0 || id > 0xFFFF) {
            PyErr_SetString(PyExc_OverflowError, out_of_range_message);
            return std::nullopt;
        }
        ids.push_back(static_cast<TokenId>(id));
    }
    if (PyErr_Occurred()) {
        name_argument(parameter);
        return std::nullopt;
    }
    return ids;
}

}  // namespace velkari::binding
