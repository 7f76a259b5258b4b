// The class `Encoder`: a model read from a model file's bytes, which it owns and never changes,
// with the rank-order encoder over it. Every wrapper reads as its steps: parse, convert, call the
// core (without the interpreter lock when the text is long), convert the result.
#include "tools_binding/encoder_object.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "model/file_format.hpp"
#include "os/cores.hpp"
#include "tokenize/batch.hpp"
#include "tokenize/encoder.hpp"
#include "tokenize/ranked_encoder.hpp"
#include "tokenize/ranked_pieces.hpp"
#include "tools_binding/calls.hpp"
#include "tools_binding/held_text.hpp"
#include "tools_binding/model_file.hpp"
#include "tools_binding/counting.hpp"
#include "tools_binding/spans.hpp"

namespace velkari::tools_binding {
namespace {

constexpr const char* bytes_name = "<bytes>";
constexpr const char* no_token_message = "%s: the model holds no token %ld";
constexpr const char* no_token_key_message = "the model holds no token %ld";
constexpr const char* id_type_message = "%s() argument must be an int, not %.200s";
constexpr const char* ids_type_message = "decode() argument must be an iterable of int, not %.200s";
constexpr const char* token_type_message = "token_to_id() argument must be str or bytes, not %.200s";
constexpr const char* text_type_message = "%s() argument must be str, not %.200s";
constexpr const char* texts_str_message = "texts must be an iterable of str, not a str";
constexpr const char* texts_type_message = "texts must be an iterable of str";
constexpr const char* texts_item_message = "texts[%zd] must be str, not %.200s";
constexpr const char* threads_type_message = "threads must be None or an int, not %.200s";
constexpr const char* threads_range_message = "threads must be at least 1";

// From this many bytes of text a call lets other Python threads run while it encodes: taking
// the lock back can wait for another thread's turn, which only a long text repays.
constexpr std::size_t released_min_bytes = std::size_t{64} << 10;

// The record and the encoder that reads it, together at one address for the object's life, with
// the model's bytes and the name its messages give it.
struct Model {
    model::Data record;
    tokenize::RankedEncoder ranked;
    tokenize::ModelEncoding pieces;
    std::string file_bytes;
    std::string name;
    // Each token's bytes to its lowest id, made at the first `token_to_id` (with the lock held,
    // so by one thread).
    std::unordered_map<std::string_view, TokenId> ids_of_bytes;
    bool ids_of_bytes_made = false;
    Model(ReadModel read, std::string model_name)
        : record(std::move(read.record)), ranked(record), pieces(record, ranked), file_bytes(std::move(read.bytes)), name(std::move(model_name)) {}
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

// The UTF-8 of a str argument, held, or empty with a TypeError naming `method` for another type.
std::optional<HeldText> text_of(PyObject* value, const char* method) {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, text_type_message, method, Py_TYPE(value)->tp_name);
        return std::nullopt;
    }
    return HeldText::of(value);
}

// A new Encoder of a read model, or null with ModelError set for a fault.
PyObject* make_encoder(PyTypeObject* type, std::variant<ReadModel, ModelFault> read, std::string name) {
    if (const auto* fault = std::get_if<ModelFault>(&read)) {
        PyErr_SetString(model_error, fault->message.c_str());
        return nullptr;
    }
    auto model = std::make_unique<Model>(std::move(std::get<ReadModel>(read)), std::move(name));
    allocfunc allocate = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    PyObject* self = allocate(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<EncoderObject*>(self)->model = model.release();
    return self;
}

PyObject* encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"model_file_bytes", "name", nullptr};
        HeldBuffer buffer;
        const char* name = bytes_name;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|s:Encoder", const_cast<char**>(keywords), &buffer.view,
                                         &name)) {
            return nullptr;
        }
        buffer.held = true;
        const std::string_view bytes(static_cast<const char*>(buffer.view.buf), static_cast<std::size_t>(buffer.view.len));
        return make_encoder(type, read_model_bytes(bytes, name), name);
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
        const std::string_view view = text->view();
        const std::vector<TokenId> ids = run_released(view.size() >= released_min_bytes, [&] { return encode(view); });
        return id_list(ids);
    });
}

PyObject* encoder_encode_ranked(PyObject* self, PyObject* argument) {
    const Model& model = model_of(self);
    // A model learned within pieces is encoded within them: the ids it was learned with.
    return encode_one(argument, "encode_ranked", [&](std::string_view text) { return model.pieces.encode(text); });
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
    // 2. Every text as UTF-8 while the lock is held, each str held until the call returns.
    const auto held = HeldTexts::of(texts, texts_str_message, texts_type_message, texts_item_message);
    if (!held) return std::nullopt;
    // 3. Encode on the threads, without the lock.
    const Model& model = model_of(self);
    const tokenize::EncodeText encode = ranked ? tokenize::EncodeText([&](std::string_view text) { return model.pieces.encode(text); })
                                               : tokenize::EncodeText([&](std::string_view text) { return tokenize::encode(model.record, text); });
    return run_released(held->bytes() >= released_min_bytes,
                        [&] { return tokenize::encode_batch(held->views(), *threads, encode); });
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
            if (ids == nullptr) return nullptr;  // the lists made so far go with `list`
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

// An id argument as a number, or empty with a TypeError naming `method` (an int only: a bool is
// an int in Python too, and is taken as one).
std::optional<long long> id_of(PyObject* value, const char* method) {
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, id_type_message, method, Py_TYPE(value)->tp_name);
        return std::nullopt;
    }
    int overflow = 0;
    const long long id = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (id == -1 && PyErr_Occurred()) return std::nullopt;
    return overflow != 0 ? -1 : id;  // beyond any id either way
}

// The bytes of `id`, or null with an error naming the id: ModelError naming the model too, or, with
// `as_key_error`, KeyError, as a mapping from ids to tokens says it.
const std::string* token_of(const Model& model, long long id, bool as_key_error = false) {
    const std::string* bytes = id >= 0 && id < static_cast<long long>(token_id_limit) ? model.record.lookup.find(static_cast<TokenId>(id)) : nullptr;
    if (bytes == nullptr && as_key_error) {
        PyErr_Format(PyExc_KeyError, no_token_key_message, static_cast<long>(id));
    } else if (bytes == nullptr) {
        PyErr_Format(model_error, no_token_message, model.name.c_str(), static_cast<long>(id));
    }
    return bytes;
}

PyObject* encoder_decode(PyObject* self, PyObject* argument) {
    return guarded([&]() -> PyObject* {
        const Model& model = model_of(self);
        std::string text;
        const auto append = [&](long long id) {
            const std::string* bytes = token_of(model, id);
            if (bytes != nullptr) text += *bytes;
            return bytes != nullptr;
        };
        if (PyBytes_Check(argument) || PyByteArray_Check(argument)) {
            const auto* data = reinterpret_cast<const unsigned char*>(
                PyBytes_Check(argument) ? PyBytes_AS_STRING(argument) : PyByteArray_AS_STRING(argument));
            const Py_ssize_t size = PyBytes_Check(argument) ? PyBytes_GET_SIZE(argument) : PyByteArray_GET_SIZE(argument);
            for (Py_ssize_t i = 0; i < size; ++i) {
                if (!append(data[i])) return nullptr;
            }
        } else {
            if (PyUnicode_Check(argument)) {
                PyErr_Format(PyExc_TypeError, ids_type_message, Py_TYPE(argument)->tp_name);
                return nullptr;
            }
            // A tuple of the items, so that an item's own code cannot change what is read.
            Ref items = Ref::steal(PySequence_Tuple(argument));
            if (!items) {
                if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                    PyErr_Format(PyExc_TypeError, ids_type_message, Py_TYPE(argument)->tp_name);
                }
                return nullptr;
            }
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
                const auto id = id_of(PyTuple_GET_ITEM(items.get(), i), "decode");
                if (!id || !append(*id)) return nullptr;
            }
        }
        // As the module decodes: the joined bytes as UTF-8, with replacement.
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    });
}

PyObject* encoder_vocab(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        std::vector<TokenId> ids;
        model_of(self).record.lookup.for_each([&](TokenId id, std::string_view) { ids.push_back(id); });
        return id_list(ids);
    });
}

PyObject* encoder_id_to_token(PyObject* self, PyObject* argument) {
    return guarded([&]() -> PyObject* {
        const auto id = id_of(argument, "id_to_token");
        if (!id) return nullptr;
        const std::string* bytes = token_of(model_of(self), *id, true);
        if (bytes == nullptr) return nullptr;
        return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
    });
}

PyObject* encoder_token_to_id(PyObject* self, PyObject* argument) {
    return guarded([&]() -> PyObject* {
        Model& model = model_of(self);
        std::string_view wanted;
        std::optional<HeldText> text;
        HeldBuffer buffer;
        if (PyUnicode_Check(argument)) {
            text = HeldText::of(argument);
            if (!text) return nullptr;
            wanted = text->view();
        } else if (!PyLong_Check(argument) && PyObject_CheckBuffer(argument)) {
            if (PyObject_GetBuffer(argument, &buffer.view, PyBUF_SIMPLE) != 0) return nullptr;
            buffer.held = true;
            wanted = std::string_view(static_cast<const char*>(buffer.view.buf), static_cast<std::size_t>(buffer.view.len));
        } else {
            PyErr_Format(PyExc_TypeError, token_type_message, Py_TYPE(argument)->tp_name);
            return nullptr;
        }
        if (!model.ids_of_bytes_made) {
            // Ascending ids, so that the first of equal bytes, the lowest id, stays.
            model.record.lookup.for_each([&](TokenId id, std::string_view bytes) { model.ids_of_bytes.emplace(bytes, id); });
            model.ids_of_bytes_made = true;
        }
        const auto found = model.ids_of_bytes.find(wanted);
        if (found == model.ids_of_bytes.end()) Py_RETURN_NONE;
        return PyLong_FromLong(found->second);
    });
}

// The three maps as dicts: {id: bytes}, {(left, right): merged id}, {key: id}.
PyObject* encoder_maps(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const model::Data& record = model_of(self).record;
        Ref lookup = Ref::steal(PyDict_New());
        Ref merges = Ref::steal(PyDict_New());
        Ref unicode_lookup = Ref::steal(PyDict_New());
        if (!lookup || !merges || !unicode_lookup) return nullptr;
        bool failed = false;
        const auto put = [&](PyObject* dict, Ref key, Ref value) {
            failed = failed || !key || !value || PyDict_SetItem(dict, key.get(), value.get()) != 0;
        };
        record.lookup.for_each([&](TokenId id, std::string_view bytes) {
            put(lookup.get(), Ref::steal(PyLong_FromLong(id)),
                Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()))));
        });
        // In the order the module writes them (pairs, then key bytes, ascending), not the maps'
        // own: a model packed again from the dicts then has the bytes the module gives it.
        std::vector<std::pair<TokenPair, TokenId>> pairs(record.merges.begin(), record.merges.end());
        std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first.key() < b.first.key(); });
        for (const auto& [pair, merged_id] : pairs) {
            put(merges.get(), Ref::steal(Py_BuildValue("(ii)", pair.left, pair.right)), Ref::steal(PyLong_FromLong(merged_id)));
        }
        std::vector<std::pair<std::string_view, TokenId>> keys(record.unicode_lookup.begin(), record.unicode_lookup.end());
        std::sort(keys.begin(), keys.end());
        for (const auto& [key, id] : keys) {
            put(unicode_lookup.get(), Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()))),
                Ref::steal(PyLong_FromLong(id)));
        }
        if (failed) return nullptr;
        return PyTuple_Pack(3, lookup.get(), merges.get(), unicode_lookup.get());
    });
}

PyObject* encoder_vocab_size(PyObject* self, void*) { return PyLong_FromSize_t(model_of(self).record.lookup.size()); }

PyObject* encoder_oov_id(PyObject* self, void*) {
    const auto& unicode_lookup = model_of(self).record.unicode_lookup;
    const auto oov = unicode_lookup.find(model::oov_key);
    if (oov == unicode_lookup.end()) Py_RETURN_NONE;
    return PyLong_FromLong(oov->second);
}

PyObject* encoder_file_bytes(PyObject* self, void*) {
    const std::string& bytes = model_of(self).file_bytes;
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* encoder_name(PyObject* self, void*) {
    const std::string& name = model_of(self).name;
    return PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* encoder_byte_fallback(PyObject* self, void*) {
    return PyBool_FromLong(model_of(self).ranked.byte_fallback());
}

PyMethodDef encoder_methods[] = {
    {"encode_ranked", encoder_encode_ranked, METH_O,
     "encode_ranked($self, text, /)\n--\n\nThe text's ids, merged in the order the model learned its merges, within the\n"
     "pieces the model names (over the whole text if none)."},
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
    {"decode", encoder_decode, METH_O,
     "decode($self, ids, /)\n--\n\nThe text of the ids: their bytes joined, as UTF-8 with replacement (as\n"
     "velkari.Data.decode gives it); ModelError naming the first id the model lacks."},
    {"vocab", encoder_vocab, METH_NOARGS, "vocab($self, /)\n--\n\nEvery id the model holds, in increasing order."},
    {"id_to_token", encoder_id_to_token, METH_O,
     "id_to_token($self, token_id, /)\n--\n\nThe bytes of the token; KeyError for an id the model lacks."},
    {"token_to_id", encoder_token_to_id, METH_O,
     "token_to_id($self, token, /)\n--\n\nThe lowest id whose bytes are `token` (UTF-8 for a str), or None."},
    {"maps", encoder_maps, METH_NOARGS,
     "maps($self, /)\n--\n\nThe model's lookup, merges and unicode_lookup as three new dicts."},
    {"count_ranked", encoder_count_ranked, METH_O,
     "count_ranked($self, text, /)\n--\n\nThe number of ids encode_ranked(text) returns, without making them."},
    {"token_spans", encoder_token_spans, METH_VARARGS,
     "token_spans($self, text, ids, with_cut=False, /)\n--\n\nFor each id of an encoding of text, (start, end) in code points, or (start, end, cut):\ncut is where the clusters the ids up to it cover whole end."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef encoder_getset[] = {
    {"vocab_size", encoder_vocab_size, nullptr, "The number of ids the model holds (id 0 included).", nullptr},
    {"oov_id", encoder_oov_id, nullptr, "The id of \"oov\", or None in a model without one.", nullptr},
    {"file_bytes", encoder_file_bytes, nullptr, "The model file's bytes, as far as its maps go.", nullptr},
    {"name", encoder_name, nullptr, "The file the model was read from, or the name it was given.", nullptr},
    {"byte_fallback", encoder_byte_fallback, nullptr,
     "Whether the model has byte tokens (ids 1 to 256), which stand for clusters it has no id for.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot encoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(encoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(encoder_dealloc)},
    {Py_tp_methods, encoder_methods},
    {Py_tp_getset, encoder_getset},
    {Py_tp_doc, const_cast<char*>("Encoder(model_file_bytes, name='<bytes>')\n--\n\n"
                                  "A model read from the bytes of a model file; `name` stands for it in messages.")},
    {0, nullptr},
};

PyType_Spec encoder_spec = {"velkari_tools._native.Encoder", static_cast<int>(sizeof(EncoderObject)), 0,
                            Py_TPFLAGS_DEFAULT, encoder_slots};

}  // namespace

PyObject* load_model(PyObject*, PyObject* path) {
    return guarded([&]() -> PyObject* {
        PyObject* type = encoder_type();
        if (type == nullptr) return nullptr;
        PyObject* encoded = nullptr;
        if (!PyUnicode_FSConverter(path, &encoded)) return nullptr;
        Ref path_bytes = Ref::steal(encoded);
        Ref shown = Ref::steal(PyOS_FSPath(path));
        if (!shown) return nullptr;
        Ref shown_text = Ref::steal(PyUnicode_Check(shown.get()) ? Py_NewRef(shown.get()) : PyObject_Str(shown.get()));
        if (!shown_text) return nullptr;
        Ref shown_bytes = Ref::steal(PyUnicode_EncodeFSDefault(shown_text.get()));
        if (!shown_bytes) return nullptr;
        const std::string file(PyBytes_AS_STRING(path_bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(path_bytes.get())));
        const std::string name(PyBytes_AS_STRING(shown_bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(shown_bytes.get())));
        return make_encoder(reinterpret_cast<PyTypeObject*>(type), read_model_file(file, name), name);
    });
}
// count_ranked counts what encode_ranked returns: both go through this encoding.
const tokenize::ModelEncoding& ranked_encoding_of(PyObject* encoder) { return model_of(encoder).pieces; }

const model::Data& record_of(PyObject* encoder) { return model_of(encoder).record; }

PyObject* encoder_type() {
    if (encoder_class == nullptr) encoder_class = PyType_FromSpec(&encoder_spec);
    return encoder_class;
}

}  // namespace velkari::tools_binding
