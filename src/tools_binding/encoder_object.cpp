// The class `Encoder`: a model read from a model file's bytes, which it owns and never changes,
// with the rank-order encoder over it. Every wrapper reads as its steps: parse, convert, call the
// core (without the interpreter lock when the text is long), convert the result.
#include "tools_binding/encoder_object.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "model/file_format.hpp"
#include "os/cores.hpp"
#include "tokenize/batch.hpp"
#include "tokenize/encoder.hpp"
#include "tokenize/ranked_encoder.hpp"
#include "tokenize/ranked_pieces.hpp"
#include "tools_binding/calls.hpp"

namespace velkari::tools_binding {
namespace {

constexpr const char* invalid_model_message = "not a valid model file: %s";
constexpr const char* text_type_message = "%s() argument must be str, not %.200s";
constexpr const char* texts_str_message = "texts must be an iterable of str, not a str";
constexpr const char* texts_type_message = "texts must be an iterable of str";
constexpr const char* texts_item_message = "texts[%zd] must be str, not %.200s";
constexpr const char* threads_type_message = "threads must be None or an int, not %.200s";
constexpr const char* threads_range_message = "threads must be at least 1";

// From this many bytes of text a call lets other Python threads run while it encodes: taking
// the lock back can wait for another thread's turn, which only a long text repays.
constexpr std::size_t released_min_bytes = std::size_t{64} << 10;

// The record and the encoder that reads it, together at one address for the object's life.
struct Model {
    model::Data record;
    tokenize::RankedEncoder ranked;
    tokenize::ModelEncoding pieces;
    explicit Model(model::Data data) : record(std::move(data)), ranked(record), pieces(record, ranked) {}
};

struct EncoderObject {
    PyObject_HEAD
    Model* model;  // owned; never null once made
};

PyObject* encoder_class = nullptr;

Model& model_of(PyObject* self) { return *reinterpret_cast<EncoderObject*>(self)->model; }

// A buffer taken from an object, given back however the call ends.
struct HeldBuffer {
    Py_buffer view{};
    bool held = false;
    ~HeldBuffer() {
        if (held) PyBuffer_Release(&view);
    }
};

// The UTF-8 form that a `str` keeps with it: valid while the object lives. Empty with the error
// set for a str that holds a lone surrogate (its UnicodeEncodeError).
std::optional<std::string_view> utf8_of(PyObject* text) {
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &length);
    if (utf8 == nullptr) return std::nullopt;
    return std::string_view(utf8, static_cast<std::size_t>(length));
}

// The same, with a TypeError naming `method` for another type.
std::optional<std::string_view> text_of(PyObject* value, const char* method) {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, text_type_message, method, Py_TYPE(value)->tp_name);
        return std::nullopt;
    }
    return utf8_of(value);
}

PyObject* encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"model_file_bytes", nullptr};
        HeldBuffer buffer;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*:Encoder", const_cast<char**>(keywords), &buffer.view)) {
            return nullptr;
        }
        buffer.held = true;
        auto read = model::deserialize_model(
            std::string_view(static_cast<const char*>(buffer.view.buf), static_cast<std::size_t>(buffer.view.len)));
        if (const auto* error = std::get_if<model::ReadError>(&read)) {
            PyErr_Format(PyExc_ValueError, invalid_model_message, error->render().c_str());
            return nullptr;
        }
        auto model = std::make_unique<Model>(std::move(std::get<model::Data>(read)));
        allocfunc allocate = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
        PyObject* self = allocate(type, 0);
        if (self == nullptr) return nullptr;
        reinterpret_cast<EncoderObject*>(self)->model = model.release();
        return self;
    });
}

void encoder_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<EncoderObject*>(self)->model;
    type->tp_free(self);
    Py_DECREF(type);
}

template <class Encode>
PyObject* encode_one(PyObject* argument, const char* method, Encode&& encode) {
    return guarded([&]() -> PyObject* {
        const auto text = text_of(argument, method);
        if (!text) return nullptr;
        // The caller holds the str and this object for the whole call.
        const std::vector<TokenId> ids = run_released(text->size() >= released_min_bytes, [&] { return encode(*text); });
        return id_list(ids);
    });
}

PyObject* encoder_encode_ranked(PyObject* self, PyObject* argument) {
    const Model& model = model_of(self);
    return encode_one(argument, "encode_ranked", [&](std::string_view text) { return model.ranked.encode(text); });
}

PyObject* encoder_encode_pieces(PyObject* self, PyObject* argument) {
    const Model& model = model_of(self);
    return encode_one(argument, "encode_pieces", [&](std::string_view text) { return model.pieces.encode(text); });
}

PyObject* encoder_encode(PyObject* self, PyObject* argument) {
    const Model& model = model_of(self);
    return encode_one(argument, "encode", [&](std::string_view text) { return tokenize::encode(model.record, text); });
}

// `threads`: None for one per core, else a whole number of at least 1.
std::optional<std::size_t> thread_count(PyObject* value) {
    if (value == Py_None) return os::available_cores();
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, threads_type_message, Py_TYPE(value)->tp_name);
        return std::nullopt;
    }
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (count == -1 && PyErr_Occurred()) return std::nullopt;
    if (overflow > 0) return SIZE_MAX;  // more than any machine has: at most one per text
    if (overflow < 0 || count < 1) {
        PyErr_SetString(PyExc_ValueError, threads_range_message);
        return std::nullopt;
    }
    return static_cast<std::size_t>(count);
}

// The ids of every text that a batch call's arguments name, or empty with the error set; `format`
// names the method in argument errors.
std::optional<std::vector<std::vector<TokenId>>> batch_results(PyObject* self, PyObject* args, PyObject* kwargs,
                                                                const char* format) {
    // 1. Parse.
    static const char* keywords[] = {"texts", "ranked", "threads", nullptr};
    PyObject* texts = nullptr;
    int ranked = 1;
    PyObject* threads_value = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &texts, &ranked,
                                     &threads_value)) {
        return std::nullopt;
    }
    const auto threads = thread_count(threads_value);
    if (!threads) return std::nullopt;
    // 2. Every text as UTF-8 while the lock is held; `items` keeps the strs alive.
    if (PyUnicode_Check(texts)) {
        PyErr_SetString(PyExc_TypeError, texts_str_message);
        return std::nullopt;
    }
    Ref items = Ref::steal(PySequence_Fast(texts, texts_type_message));
    if (!items) return std::nullopt;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    std::vector<std::string_view> views;
    views.reserve(static_cast<std::size_t>(count));
    std::size_t bytes = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, texts_item_message, i, Py_TYPE(item)->tp_name);
            return std::nullopt;
        }
        const auto text = utf8_of(item);
        if (!text) return std::nullopt;
        views.push_back(*text);
        bytes += text->size();
    }
    // 3. Encode on the threads, without the lock.
    const Model& model = model_of(self);
    const tokenize::EncodeText encode = ranked ? tokenize::EncodeText([&](std::string_view text) { return model.ranked.encode(text); })
                                               : tokenize::EncodeText([&](std::string_view text) { return tokenize::encode(model.record, text); });
    return run_released(bytes >= released_min_bytes, [&] { return tokenize::encode_batch(views, *threads, encode); });
}

PyObject* encoder_encode_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto results = batch_results(self, args, kwargs, "O|pO:encode_batch");
        if (!results) return nullptr;
        // 4. The lists, in input order.
        const auto count = static_cast<Py_ssize_t>(results->size());
        Ref list = Ref::steal(PyList_New(count));
        if (!list) return nullptr;
        // Each list untracked by the collector until all are made: a list of ints can be in no
        // cycle, and the collections that making thousands of lists sets off then have none of
        // them to traverse. All are tracked again before the caller can put anything into one.
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* ids = id_list((*results)[static_cast<std::size_t>(i)]);
            PyObject_GC_UnTrack(ids);
            PyList_SET_ITEM(list.get(), i, ids);
        }
        for (Py_ssize_t i = 0; i < count; ++i) PyObject_GC_Track(PyList_GET_ITEM(list.get(), i));
        return list.release();
    });
}

// The batch as a store of ids wants them: one run of little-endian uint16 for all texts and the
// number of ids of each. Making an int object per id and converting it back costs more than the
// encoding itself.
PyObject* encoder_encode_packed(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto results = batch_results(self, args, kwargs, "O|pO:encode_packed");
        if (!results) return nullptr;
        std::size_t total = 0;
        for (const auto& ids : *results) total += ids.size();
        Ref packed = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(2 * total)));
        if (!packed) return nullptr;
        auto* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(packed.get()));
        for (const auto& ids : *results) {
            for (const TokenId id : ids) {
                *out++ = static_cast<unsigned char>(id & 0xFF);
                *out++ = static_cast<unsigned char>(id >> 8);
            }
        }
        Ref lengths = Ref::steal(PyList_New(static_cast<Py_ssize_t>(results->size())));
        if (!lengths) return nullptr;
        for (std::size_t i = 0; i < results->size(); ++i) {
            PyObject* length = PyLong_FromSize_t((*results)[i].size());
            if (length == nullptr) return nullptr;
            PyList_SET_ITEM(lengths.get(), static_cast<Py_ssize_t>(i), length);
        }
        return PyTuple_Pack(2, packed.get(), lengths.get());
    });
}

PyObject* encoder_byte_fallback(PyObject* self, void*) {
    return PyBool_FromLong(model_of(self).ranked.byte_fallback());
}

PyMethodDef encoder_methods[] = {
    {"encode_ranked", encoder_encode_ranked, METH_O,
     "encode_ranked($self, text, /)\n--\n\nThe text's ids, merged in the order the model learned its merges."},
    {"encode_pieces", encoder_encode_pieces, METH_O, "encode_pieces($self, text, /)\n--\n\nThe text's ids in rank order within the pieces the model names (over the whole text if none)."},
    {"encode", encoder_encode, METH_O, "encode($self, text, /)\n--\n\nThe text's ids, as velkari.Data.encode gives them."},
    {"encode_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encoder_encode_batch)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_batch($self, texts, ranked=True, threads=None)\n--\n\n"
     "The ids of each text (encode_ranked, or encode when ranked is false), in input order, on up to\n"
     "`threads` threads (None: one per core the process may use)."},
    {"encode_packed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encoder_encode_packed)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_packed($self, texts, ranked=True, threads=None)\n--\n\n"
     "As encode_batch, but the ids of all texts as one bytes object of little-endian uint16, with\n"
     "the list of the number of ids of each text."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef encoder_getset[] = {
    {"byte_fallback", encoder_byte_fallback, nullptr,
     "Whether the model has byte tokens (ids 1 to 256), which stand for clusters it has no id for.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot encoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(encoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(encoder_dealloc)},
    {Py_tp_methods, encoder_methods},
    {Py_tp_getset, encoder_getset},
    {Py_tp_doc, const_cast<char*>("Encoder(model_file_bytes)\n--\n\nA model read from the bytes of a model file.")},
    {0, nullptr},
};

PyType_Spec encoder_spec = {"velkari_tools._native.Encoder", static_cast<int>(sizeof(EncoderObject)), 0,
                            Py_TPFLAGS_DEFAULT, encoder_slots};

}  // namespace

PyObject* encoder_type() {
    if (encoder_class == nullptr) encoder_class = PyType_FromSpec(&encoder_spec);
    return encoder_class;
}

}  // namespace velkari::tools_binding
