// Lists of token ids, for both bindings. Each id's int is made once and kept for the life of the
// process (at most 65,536 of them, a few megabytes; one table per module): a result list then
// costs one reference per id instead of an allocation per id above the interpreter's own small
// ints.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

#include "pyshared/ref.hpp"
#include "types.hpp"

namespace velkari::pyshared {

// A new reference to the int of `id`, or null with the interpreter's error set.
inline PyObject* id_object(TokenId id) {
    static std::array<PyObject*, token_id_limit> made{};
    PyObject*& object = made[id];
    if (object == nullptr) {
        object = PyLong_FromLong(id);
        if (object == nullptr) return nullptr;
    }
    return Py_NewRef(object);
}

// A new list of the ids, or null with the interpreter's error set (it refuses an object only
// when out of memory); what that failure becomes is the caller's boundary's to say.
inline PyObject* id_list(std::span<const TokenId> ids) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!list) return nullptr;
    PyObject** items = reinterpret_cast<PyListObject*>(list.get())->ob_item;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        items[i] = id_object(ids[i]);
        if (items[i] == nullptr) return nullptr;  // the list's other items are null: it frees the rest
    }
    return list.release();
}

}  // namespace velkari::pyshared
