// The shared ints of token ids and the lists made of them.
#include "tools_binding/calls.hpp"

#include <array>

namespace velkari::tools_binding {
namespace {

[[noreturn]] void fail_without_object() {
    PyErr_Clear();
    throw std::bad_alloc();  // the interpreter refuses an object only when out of memory
}

// Each id's int is made once and kept for the life of the process, so that a result list costs
// one reference per id.
PyObject* id_object(TokenId id) {
    static std::array<PyObject*, token_id_limit> made{};
    PyObject*& object = made[id];
    if (object == nullptr) {
        object = PyLong_FromLong(id);
        if (object == nullptr) fail_without_object();
    }
    return Py_NewRef(object);
}

}  // namespace

PyObject* model_error = nullptr;

PyObject* id_list(std::span<const TokenId> ids) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!list) fail_without_object();
    PyObject** items = reinterpret_cast<PyListObject*>(list.get())->ob_item;
    for (std::size_t i = 0; i < ids.size(); ++i) items[i] = id_object(ids[i]);
    return list.release();
}

}  // namespace velkari::tools_binding
