// The class `Data`: its type specification, the access rule, and the wrappers of its methods
// and of `load_from_file`. Each wrapper reads as its steps: parse, check self, take access,
// convert, call the core, convert the result; access is given back by a destructor.
#include "binding/data_object.hpp"

#include <array>
#include <new>
#include <span>

#include "binding/args.hpp"
#include "binding/boundary.hpp"
#include "binding/interpreter_lock.hpp"
#include "model/file_format.hpp"
#include "pyshared/id_list.hpp"
#include "tokenize/decoder.hpp"
#include "tokenize/encoder.hpp"
#include "train/trainer.hpp"

namespace velkari::binding {
namespace {

constexpr const char* no_constructor_message = "No constructor defined";
constexpr const char* mutably_borrowed_message = "Already mutably borrowed";
constexpr const char* borrowed_message = "Already borrowed";

// Decoding keeps its byte buffer from call to call up to this size; a larger one is freed.
constexpr std::size_t kept_decode_buffer_bytes = std::size_t{1} << 20;

PyObject* data_class = nullptr;

// Access to one object's record, given back however the call ends. Holds a reference to the
// object for as long as it holds the access.
class Access {
public:
    enum class Mode { shared, exclusive };

    // Empty with RuntimeError set when the borrow flag refuses the access.
    static std::optional<Access> take(PyObject* self, Mode mode) {
        auto* object = reinterpret_cast<DataObject*>(self);
        if (mode == Mode::shared) {
            if (object->borrow == -1) {
                PyErr_SetString(PyExc_RuntimeError, mutably_borrowed_message);
                return std::nullopt;
            }
            ++object->borrow;
        } else {
            if (object->borrow != 0) {
                PyErr_SetString(PyExc_RuntimeError, borrowed_message);
                return std::nullopt;
            }
            object->borrow = -1;
        }
        return Access(object, mode);
    }
    Access(Access&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)), mode_(other.mode_), reference_(std::move(other.reference_)) {}
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    Access& operator=(Access&&) = delete;
    ~Access() {
        if (object_ == nullptr) return;
        if (mode_ == Mode::shared) {
            --object_->borrow;
        } else {
            object_->borrow = 0;
        }
    }
    model::Data& record() const noexcept { return object_->record; }

private:
    Access(DataObject* object, Mode mode)
        : object_(object), mode_(mode), reference_(Ref::new_ref(reinterpret_cast<PyObject*>(object))) {}
    DataObject* object_;
    Mode mode_;
    Ref reference_;
};

// Wrapper step 2: `self` must be a Data (or a subtype of it).
bool check_self(PyObject* self) {
    PyObject* type = data_type();
    if (type == nullptr) return false;
    if (PyType_IsSubtype(Py_TYPE(self), reinterpret_cast<PyTypeObject*>(type))) return true;
    raise_cannot_convert(self, "Data");
    return false;
}

// The shared list of ids; the interpreter refusing it is a fault of this call, reported with
// its error.
PyObject* id_list(std::span<const TokenId> ids) {
    PyObject* list = pyshared::id_list(ids);
    if (list == nullptr) fail_printing_python_error();
    return list;
}

PyObject* data_new(PyTypeObject*, PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        PyErr_SetString(PyExc_TypeError, no_constructor_message);
        return nullptr;
    });
}

void data_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<DataObject*>(self)->record.~Data();  // noexcept: nothing to guard
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* data_train(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto& signature = train_signature;
        auto values = parse_arguments(signature, args, nargsf, kwnames);
        if (!values || !check_self(self)) return nullptr;
        auto access = Access::take(self, Access::Mode::exclusive);
        if (!access) return nullptr;
        auto train_file = convert_text((*values)[0], signature.parameters[0]);
        if (!train_file) return nullptr;
        auto print_logs = convert_bool((*values)[1], signature.parameters[1]);
        if (!print_logs) return nullptr;
        auto logs_file = convert_text((*values)[2], signature.parameters[2]);
        if (!logs_file) return nullptr;
        // The lock stays held for the whole call, except while a console line waits for room.
        train::train(access->record(), *train_file, *print_logs, *logs_file, wait_writable_without_the_lock);
        Py_RETURN_NONE;
    });
}

PyObject* data_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto& signature = encode_signature;
        auto values = parse_arguments(signature, args, nargsf, kwnames);
        if (!values || !check_self(self)) return nullptr;
        auto access = Access::take(self, Access::Mode::shared);
        if (!access) return nullptr;
        // The text is read in place: nothing between here and the result runs Python code.
        auto text = convert_text_view((*values)[0], signature.parameters[0]);
        if (!text) return nullptr;
        return id_list(tokenize::encode(access->record(), *text));
    });
}

PyObject* data_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto& signature = decode_signature;
        auto values = parse_arguments(signature, args, nargsf, kwnames);
        if (!values || !check_self(self)) return nullptr;
        auto access = Access::take(self, Access::Mode::shared);
        if (!access) return nullptr;
        auto ids = convert_ids((*values)[0], signature.parameters[0]);
        if (!ids) return nullptr;
        // The thread's buffer is free here: the only Python code of the call (the items'
        // `__index__`, a sequence's own methods) ran in the conversion above.
        thread_local std::string buffer;
        const std::string_view text = tokenize::decode(access->record(), *ids, buffer);
        PyObject* result = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (buffer.capacity() > kept_decode_buffer_bytes) std::string().swap(buffer);
        if (result == nullptr) fail_printing_python_error();
        return result;
    });
}

PyObject* data_vocab(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self(self)) return nullptr;
        auto access = Access::take(self, Access::Mode::shared);
        if (!access) return nullptr;
        std::vector<TokenId> ids;
        ids.reserve(access->record().lookup.size());
        access->record().lookup.for_each([&](TokenId id, std::string_view) { ids.push_back(id); });
        return id_list(ids);
    });
}

PyObject* load_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto& signature = load_signature;
        auto values = parse_arguments(signature, args, nargsf, kwnames);
        if (!values) return nullptr;
        auto filename = convert_text((*values)[0], signature.parameters[0]);
        if (!filename) return nullptr;
        return new_data_object(model::load_from_file(*filename));
    });
}

// The methods of `Data`; docstrings in text-signature form.
PyMethodDef data_methods[] = {
    {"train", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(data_train)), METH_FASTCALL | METH_KEYWORDS,
     "train($self, train_file, print_logs, logs_file)\n--\n\n"},
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(data_encode)), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, st)\n--\n\n"},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(data_decode)), METH_FASTCALL | METH_KEYWORDS,
     "decode($self, tokens)\n--\n\n"},
    {"vocab", data_vocab, METH_NOARGS, "vocab($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot data_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_new, reinterpret_cast<void*>(data_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(data_dealloc)},
    {Py_tp_methods, data_methods},
    {0, nullptr},
};

// Not a base type, not tracked by the cyclic collector, no instance dict, no weak references.
PyType_Spec data_spec = {"builtins.Data", static_cast<int>(sizeof(DataObject)), 0, Py_TPFLAGS_DEFAULT, data_slots};

}  // namespace

PyMethodDef load_from_file_definition = {
    "load_from_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_from_file)),
    METH_FASTCALL | METH_KEYWORDS, "load_from_file(filename)\n--\n\n"};

PyObject* data_type() {
    if (data_class == nullptr) data_class = PyType_FromSpec(&data_spec);
    return data_class;
}

PyObject* new_data_object(model::Data record) {
    PyObject* type_object = data_type();
    if (type_object == nullptr) fail_with_python_error_in_message();
    auto* type = reinterpret_cast<PyTypeObject*>(type_object);
    allocfunc allocate = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    PyObject* self = allocate(type, 0);
    if (self == nullptr) fail_with_python_error_in_message();  // `record` is freed as the fault unwinds
    auto* object = reinterpret_cast<DataObject*>(self);
    new (&object->record) model::Data(std::move(record));
    object->borrow = 0;
    return self;
}

}  // namespace velkari::binding
