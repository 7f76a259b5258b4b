// The class `Learner`: counts the pieces of the texts it is given (on every core, without the
// interpreter lock), then learns a model from the counts in steps, so that the caller can show
// progress and stop between them; and `split_pieces`, a text's pieces as the learner counts them.
#include "tools_binding/learn_object.hpp"

#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "learn/learner.hpp"
#include "learn/piece_counts.hpp"
#include "learn/packed_counts.hpp"
#include "model/file_format.hpp"
#include "os/cores.hpp"
#include "text/pieces.hpp"
#include "tools_binding/calls.hpp"

namespace velkari::tools_binding {
namespace {

// Messages holding %R, %zd or %.200s go through PyErr_Format, so their arguments must match in
// order and type; the others go to PyErr_SetString, which copies them literally.
constexpr const char* pieces_message = "unknown pieces rule: %R (known: 'words1', 'words1_lead')";
constexpr const char* texts_message = "texts must be a list or tuple of str";
constexpr const char* texts_item_message = "texts[%zd] must be str, not %.200s";
constexpr const char* busy_message = "the learner is busy with a call from another thread";
constexpr const char* counted_message = "the learner has started learning: it counts no more texts";
constexpr const char* not_started_message = "the learner has not started learning: call start() first";
constexpr const char* started_message = "the learner has already started learning";
// The two bounds are spelled out here, while start() tests learn::base_min_tokens and
// token_id_limit: change the text and the constants together.
constexpr const char* size_message = "vocab_size must be between 257 and 65536, not %zd";
constexpr const char* threads_message = "threads must be at least 1";
constexpr const char* packed_message = "packed counts must be bytes, not %.200s";

// The memory comes from the type's allocator and is released by tp_free, so no C++ constructor or
// destructor runs on it. That is why the owned members are raw pointers that learner_new sets and
// learner_dealloc deletes. A learner begins with `counts` set and `learner` null; start() turns
// this round, and no method turns it back.
struct LearnerObject {
    PyObject_HEAD
    learn::CorpusCounts* counts;  // owned; null once learning has started
    // Assigned only after start() has built the learner and holds the interpreter lock again.
    learn::Learner* learner;      // owned; null until learning starts
    std::string* carry;           // owned: what count_bytes keeps for the next block
    // Fixed by learner_new and never written again, so start() may read it before it takes the
    // busy flag.
    text::PieceRule rule;
    // Handed to count() only; count_bytes() has no use for it.
    bool keep_texts;
    // Read and written with the interpreter lock held: set by Busy before a method's work begins
    // and cleared when that method returns.
    bool busy;
};

// One class for the whole process, made by add_learn_objects and then reused; this pointer keeps
// its own reference, apart from the module's.
PyObject* learner_class = nullptr;

// An unchecked cast: `self` must be a Learner. Python's method and getset descriptors check this
// before they call the functions below.
LearnerObject& object_of(PyObject* self) { return *reinterpret_cast<LearnerObject*>(self); }

// An empty result means that an exception is set, so callers just return null. The view passed to
// piece_rule_named borrows the UTF-8 cached in `name`, which the caller keeps alive.
std::optional<text::PieceRule> rule_of(PyObject* name) {
    if (PyUnicode_Check(name)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
        if (utf8 == nullptr) return std::nullopt;
        if (const auto rule = text::piece_rule_named(std::string_view(utf8, static_cast<std::size_t>(size)))) return rule;
    }
    // Reached by an unknown name and by an object that is no str, None included: Learner(pieces=3)
    // reports "unknown pieces rule: 3" followed by the known names. A str with a lone surrogate
    // has already left above with its UnicodeEncodeError.
    PyErr_Format(PyExc_ValueError, pieces_message, name);
    return std::nullopt;
}

// Marks the object busy for one call that may release the lock, so that a second thread cannot
// change it meanwhile.
struct Busy {
    LearnerObject& object;
    // Whether this guard set the flag. Callers must test it and return null when it is false, as
    // the exception is then already set.
    bool taken = false;
    explicit Busy(LearnerObject& o) : object(o) {
        // The test and the set below happen under the interpreter lock with no Python code between
        // them, so two threads cannot both find the flag clear.
        if (object.busy) {
            PyErr_SetString(PyExc_RuntimeError, busy_message);
            return;
        }
        object.busy = taken = true;
    }
    // A guard that was refused leaves the flag alone: clearing it would let a third call in while
    // the first is still at work.
    ~Busy() {
        if (taken) object.busy = false;
    }
};

PyObject* learner_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Both arguments are optional, and `pieces` stays null when it is left out. An explicit
        // None is not the same as leaving it out: it goes to rule_of and is refused.
        static const char* keywords[] = {"pieces", "keep_texts", nullptr};
        PyObject* pieces = nullptr;
        int keep_texts = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Op:Learner", const_cast<char**>(keywords), &pieces,
                                         &keep_texts)) {
            return nullptr;
        }
        text::PieceRule rule = text::PieceRule::words1;
        if (pieces != nullptr) {
            const auto named = rule_of(pieces);
            if (!named) return nullptr;
            rule = *named;
        }
        // Both C++ objects are made before the Python object, so a failure to make them leaves no
        // half-filled Learner for learner_dealloc to see. If the allocation fails instead, the
        // unique_ptrs free them.
        auto counts = std::make_unique<learn::CorpusCounts>();
        auto carry = std::make_unique<std::string>();
        allocfunc allocate = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
        PyObject* self = allocate(type, 0);
        if (self == nullptr) return nullptr;
        LearnerObject& object = object_of(self);
        // From here nothing can fail: ownership passes to the raw pointers and every field gets
        // its value before the object is returned.
        object.counts = counts.release();
        object.learner = nullptr;
        object.carry = carry.release();
        object.rule = rule;
        object.keep_texts = keep_texts != 0;
        object.busy = false;
        return self;
    });
}

void learner_dealloc(PyObject* self) {
    // The type is read first because `self` is gone after tp_free. An instance of a class made by
    // PyType_FromSpec holds a reference to that class, which is given back last.
    PyTypeObject* type = Py_TYPE(self);
    // Deleting null does nothing, so this serves a learner that was still counting (no `learner`)
    // as well as one that had started (no `counts`).
    delete object_of(self).counts;
    delete object_of(self).learner;
    delete object_of(self).carry;
    type->tp_free(self);
    Py_DECREF(type);
}

// The number of threads asked for (None: one per core), or 0 with an exception set.
std::size_t threads_of(PyObject* value) {
    if (value == Py_None) return os::available_cores();
    const long long count = PyLong_AsLongLong(value);
    // -1 is both the error value and a possible argument; only a pending exception tells them
    // apart. A plain -1 goes on to the range check and becomes a ValueError, as 0 does.
    if (count == -1 && PyErr_Occurred()) return 0;
    if (count < 1) {
        PyErr_SetString(PyExc_ValueError, threads_message);
        return 0;
    }
    // At least 1 here, which leaves 0 free to mean failure to the callers.
    return static_cast<std::size_t>(count);
}

// The object while it still counts, or null with the error set. It takes no busy flag: callers
// create Busy straight after, with no Python code between, so the answer still holds. start()
// empties `counts` before it releases the lock, so a count_bytes() from another thread meanwhile
// gets this message and not the busy one.
LearnerObject* counting(PyObject* self) {
    LearnerObject& object = object_of(self);
    if (object.counts == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, counted_message);
        return nullptr;
    }
    return &object;
}

// count_bytes(block, final=False, threads=None): one text given as blocks of bytes (a file).
PyObject* learner_count_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"block", "final", "threads", nullptr};
        PyObject* block = nullptr;
        int final = 0;
        PyObject* threads_value = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|pO:count_bytes", const_cast<char**>(keywords),
                                         &PyBytes_Type, &block, &final, &threads_value)) {
            return nullptr;
        }
        // Converting the argument can run Python code (an __index__ method), which could call this
        // same learner; the object's state is therefore looked at only afterwards.
        const std::size_t threads = threads_of(threads_value);
        if (threads == 0) return nullptr;
        LearnerObject* object = counting(self);
        if (object == nullptr) return nullptr;
        // Lives until the lambda returns, so the flag is cleared after run_released has come back,
        // not while the counting still runs.
        const Busy busy(*object);
        if (!busy.taken) return nullptr;
        // The bytes object is immutable and held by the caller for the whole call.
        const std::string_view bytes(PyBytes_AS_STRING(block), static_cast<std::size_t>(PyBytes_GET_SIZE(block)));
        // The first argument is true from 64 << 10 = 65536 bytes on. The carry counts too, as it
        // is worked on with the block: a block of 1024 bytes after a carry of 64512 reaches the
        // limit exactly.
        run_released(bytes.size() + object->carry->size() >= (std::size_t{64} << 10), [&] {
            // The carry lives in the object and links one call to the next, so the blocks of a
            // text must come in order, and a new text should begin only after a call with
            // final=True.
            learn::count_bytes(bytes, final != 0, *object->carry, object->rule, threads, *object->counts);
        });
        Py_RETURN_NONE;
    });
}

// count(texts, hold_last=False, threads=None) -> the code points held back.
PyObject* learner_count(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"texts", "hold_last", "threads", nullptr};
        PyObject* texts = nullptr;
        int hold_last = 0;
        PyObject* threads_value = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|pO:count", const_cast<char**>(keywords), &texts, &hold_last,
                                         &threads_value)) {
            return nullptr;
        }
        const std::size_t threads = threads_of(threads_value);
        if (threads == 0) return nullptr;
        LearnerObject& object = object_of(self);
        // Taken before the texts are read: building the tuple from a subclass of list or tuple can
        // run Python code, and a call from there into this learner is then refused. Unlike in
        // count_bytes(), the flag is tested before `counts`, so a call made during start() reports
        // a busy learner.
        const Busy busy(object);
        if (!busy.taken) return nullptr;
        if (object.counts == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, counted_message);
            return nullptr;
        }
        // The texts in a tuple of our own, held until the call returns: the lock is released.
        if (!PyList_Check(texts) && !PyTuple_Check(texts)) {
            PyErr_SetString(PyExc_TypeError, texts_message);
            return nullptr;
        }
        // For a list this makes new references, so the strs outlive any change to the list by
        // another thread. An exact tuple is returned as it is, since it cannot change.
        Ref items = Ref::steal(PySequence_Tuple(texts));
        if (!items) return nullptr;
        const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
        std::vector<std::string_view> views;
        views.reserve(static_cast<std::size_t>(count));
        std::size_t bytes = 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PyTuple_GET_ITEM(items.get(), i);
            if (!PyUnicode_Check(item)) {
                PyErr_Format(PyExc_TypeError, texts_item_message, i, Py_TYPE(item)->tp_name);
                return nullptr;
            }
            Py_ssize_t size = 0;
            // The UTF-8 is cached inside the str and lives as long as it does, so the views need
            // no copy while `items` holds the strs. A lone surrogate gives null with
            // UnicodeEncodeError; nothing has been counted by then, as counting starts only after
            // the loop.
            const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
            if (utf8 == nullptr) return nullptr;
            views.emplace_back(utf8, static_cast<std::size_t>(size));
            bytes += static_cast<std::size_t>(size);
        }
        // `held` is a length in UTF-8 bytes at the end of the last text, while the caller slices a
        // str and needs code points; the loop below converts it.
        const std::size_t held = run_released(bytes >= (std::size_t{64} << 10), [&] {
            return learn::count_pieces(views, object.rule, object.keep_texts, hold_last != 0, threads, *object.counts);
        });
        std::size_t code_points = 0;
        // Also guards views.back(), which must not be called for an empty list of texts.
        if (held > 0) {
            const std::string_view last = views.back();
            for (const char byte : last.substr(last.size() - held)) {
                // Continuation bytes have the form 10xxxxxx, so the bytes that are not of this
                // form number the code points. A held " é" is 20 C3 A9, three bytes: 20 and C3 are
                // counted, A9 & C0 is 80 and is not, which gives 2.
                code_points += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
            }
        }
        return PyLong_FromSize_t(code_points);
    });
}

// pack_counts() -> bytes: the counts so far, to be added to another learner's.
PyObject* learner_pack_counts(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        LearnerObject* object = counting(self);
        if (object == nullptr) return nullptr;
        const Busy busy(*object);
        if (!busy.taken) return nullptr;
        // Only `counts` is packed. Bytes that a count_bytes() without final=True left in the carry
        // are not part of the result, so end the text first.
        const std::string packed = run_released(true, [&] { return learn::pack_counts(*object->counts); });
        return PyBytes_FromStringAndSize(packed.data(), static_cast<Py_ssize_t>(packed.size()));
    });
}

// add_counts(packed): adds counts that pack_counts() gave, in this process or another.
PyObject* learner_add_counts(PyObject* self, PyObject* packed) {
    return guarded([&]() -> PyObject* {
        // Tested by hand because a METH_O method receives its argument unparsed; a bytearray is
        // refused too, since its contents could change while the lock is released.
        if (!PyBytes_Check(packed)) {
            PyErr_Format(PyExc_TypeError, packed_message, Py_TYPE(packed)->tp_name);
            return nullptr;
        }
        LearnerObject* object = counting(self);
        if (object == nullptr) return nullptr;
        const Busy busy(*object);
        if (!busy.taken) return nullptr;
        // The bytes object is immutable and held by the caller for the whole call.
        const std::string_view bytes(PyBytes_AS_STRING(packed), static_cast<std::size_t>(PyBytes_GET_SIZE(packed)));
        // Small packs, under 65536 bytes, pass false here, as small inputs to the counting methods
        // do.
        run_released(bytes.size() >= (std::size_t{64} << 10), [&] { learn::add_packed_counts(bytes, *object->counts); });
        Py_RETURN_NONE;
    });
}

// start(vocab_size, transition=None, min_cluster_count=50): the base, from the counts.
PyObject* learner_start(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"vocab_size", "transition", "min_cluster_count", nullptr};
        Py_ssize_t vocab_size = 0;
        PyObject* transition = Py_None;
        unsigned long long min_cluster_count = 50;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "n|OK:start", const_cast<char**>(keywords), &vocab_size,
                                         &transition, &min_cluster_count)) {
            return nullptr;
        }
        // Both bounds are allowed values. The test comes before the cast to size_t below, which
        // would turn a negative size into a huge one.
        if (vocab_size < static_cast<Py_ssize_t>(learn::base_min_tokens) ||
            vocab_size > static_cast<Py_ssize_t>(token_id_limit)) {
            PyErr_Format(PyExc_ValueError, size_message, vocab_size);
            return nullptr;
        }
        learn::Settings settings;
        settings.vocab_size = static_cast<std::size_t>(vocab_size);
        // Without a transition it equals the vocabulary size: start(1000) gives 1000 for both.
        settings.transition = settings.vocab_size;
        if (transition != Py_None) {
            // With PyExc_OverflowError given, a number too large for Py_ssize_t raises instead of
            // being clipped. This may run Python code, so it stands before the busy flag is taken.
            const Py_ssize_t at = PyNumber_AsSsize_t(transition, PyExc_OverflowError);
            if (at == -1 && PyErr_Occurred()) return nullptr;
            // A negative transition becomes 0, so -5 and 0 mean the same; one above vocab_size is
            // passed on unchanged.
            settings.transition = at < 0 ? 0 : static_cast<std::size_t>(at);
        }
        settings.min_cluster_count = min_cluster_count;
        LearnerObject& object = object_of(self);
        settings.rule = object.rule;
        const Busy busy(object);
        if (!busy.taken) return nullptr;
        // Learning starts once: `counts` is given away below and never refilled, so a second
        // start() would have nothing to learn from.
        if (object.learner != nullptr || object.counts == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, started_message);
            return nullptr;
        }
        // The object gives up its counts before the lock is released. From here `counted` is None
        // and the counting methods refuse, while this unique_ptr frees the husk left after the
        // move.
        std::unique_ptr<learn::CorpusCounts> counts(std::exchange(object.counts, nullptr));
        object.learner = run_released(true, [&] {
            // A text given by count_bytes that was not told its end ends here.
            if (!object.carry->empty()) learn::count_bytes({}, true, *object.carry, object.rule, 1, *counts);
            // The settings were completed above, rule included, and the carry flushed just before,
            // so the learner is built from the full counts.
            return new learn::Learner(std::move(*counts), settings);
        });
        Py_RETURN_NONE;
    });
}

// The counterpart of counting() for the methods that need a learner: null with the error set
// before start().
learn::Learner* started(LearnerObject& object) {
    if (object.learner == nullptr) PyErr_SetString(PyExc_RuntimeError, not_started_message);
    return object.learner;
}

// step(merges) -> whether more can be learned.
PyObject* learner_step(PyObject* self, PyObject* merges) {
    return guarded([&]() -> PyObject* {
        // Converted before the busy flag is taken, as the argument may run Python code. A number
        // beyond Py_ssize_t raises OverflowError.
        const Py_ssize_t count = PyNumber_AsSsize_t(merges, PyExc_OverflowError);
        if (count == -1 && PyErr_Occurred()) return nullptr;
        LearnerObject& object = object_of(self);
        const Busy busy(object);
        if (!busy.taken) return nullptr;
        learn::Learner* learner = started(object);
        if (learner == nullptr) return nullptr;
        // A negative number of merges is treated as 0. The lock is given up for the whole call
        // whatever the number, so the size of a step decides how soon the caller can show progress
        // or stop.
        const bool more = run_released(true, [&] { return learner->step(count < 0 ? 0 : static_cast<std::size_t>(count)); });
        return PyBool_FromLong(more);
    });
}

PyObject* learner_model_bytes(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        learn::Learner* learner = started(object_of(self));
        if (learner == nullptr) return nullptr;
        // The learner stays in the object, so a model can be taken between steps and learning
        // continued afterwards.
        const std::string bytes = model::serialize_model(learner->model());
        return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    });
}

// The units (pieces, or texts once across pieces) with their ids and counts: what the tests
// compare the encoders with.
PyObject* learner_segmentation(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        learn::Learner* learner = started(object_of(self));
        if (learner == nullptr) return nullptr;
        const auto units = learner->segmentation();
        // The list starts with empty slots that the loop fills in order. On an early return the
        // Ref drops the list, which copes with slots still null.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(units.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < units.size(); ++i) {
            // Decoding is strict: a unit that is not valid UTF-8 ends the call with
            // UnicodeDecodeError and no list.
            Ref text = Ref::steal(PyUnicode_DecodeUTF8(units[i].text.data(), static_cast<Py_ssize_t>(units[i].text.size()), "strict"));
            if (!text) return nullptr;
            Ref ids = Ref::steal(id_list(units[i].ids));
            Ref count = Ref::steal(PyLong_FromUnsignedLongLong(units[i].count));
            if (!count) return nullptr;
            // PyTuple_Pack takes its own references, so the three Refs can drop theirs at the end
            // of the round.
            PyObject* item = PyTuple_Pack(3, text.get(), ids.get(), count.get());
            if (item == nullptr) return nullptr;
            // Steals the reference to `item`, so it must not be released here as well.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    });
}

// (tokens, clusters, target, crossed): where learning stands.
PyObject* learner_state(PyObject* self, void*) {
    const LearnerObject& object = object_of(self);
    // None until start() has finished, also while it is still building the learner.
    if (object.learner == nullptr) Py_RETURN_NONE;
    const learn::Learner& learner = *object.learner;
    // Py_BuildValue reads variadic arguments, so the casts must match the format: "n" takes a
    // Py_ssize_t. "O" adds a reference to True or False.
    return Py_BuildValue("(nnnO)", static_cast<Py_ssize_t>(learner.tokens()), static_cast<Py_ssize_t>(learner.clusters()),
                         static_cast<Py_ssize_t>(learner.target()), learner.crossed() ? Py_True : Py_False);
}

// (bytes, texts, distinct pieces) counted so far; None once learning has started.
PyObject* learner_counted(PyObject* self, void*) {
    const LearnerObject& object = object_of(self);
    if (object.counts == nullptr) Py_RETURN_NONE;
    // "K" reads an unsigned long long and "n" a Py_ssize_t; without the casts a field of another
    // width would be misread.
    return Py_BuildValue("(KKn)", static_cast<unsigned long long>(object.counts->bytes),
                         static_cast<unsigned long long>(object.counts->text_count),
                         static_cast<Py_ssize_t>(object.counts->pieces.size()));
}

// The flags must fit the signatures: METH_KEYWORDS functions take three arguments, the others two,
// the second being null for METH_NOARGS. The cast through void (*)() only quiets compilers about
// the differing type. In the docs, the first line up to "--" becomes the signature that inspect
// and help() show.
PyMethodDef learner_methods[] = {
    {"count", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(learner_count)), METH_VARARGS | METH_KEYWORDS,
     "count($self, texts, hold_last=False, threads=None)\n--\n\n"
     "Counts the pieces of the texts (a list or tuple of str) on up to `threads` threads (None: one per\n"
     "core). With hold_last, the last piece of the last text is not counted, and its length in code\n"
     "points is returned: give it again at the head of the next text."},
    {"count_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(learner_count_bytes)),
     METH_VARARGS | METH_KEYWORDS,
     "count_bytes($self, block, final=False, threads=None)\n--\n\n"
     "Counts the pieces of one text given as blocks of bytes, the last with final=True: the same\n"
     "counts as the whole text decoded with replacement, wherever the blocks are cut."},
    {"pack_counts", learner_pack_counts, METH_NOARGS,
     "pack_counts($self, /)\n--\n\n"
     "The counts so far as bytes (the same counts give the same bytes), for add_counts() of another\n"
     "learner: counting can run in other processes and be added up in one."},
    {"add_counts", learner_add_counts, METH_O,
     "add_counts($self, packed, /)\n--\n\n"
     "Adds the counts of pack_counts() (of this or another process); bytes that are not packed counts\n"
     "are refused and nothing is added."},
    {"start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(learner_start)), METH_VARARGS | METH_KEYWORDS,
     "start($self, vocab_size, transition=None, min_cluster_count=50)\n--\n\n"
     "Ends counting and makes the base: oov, the 256 byte tokens and the multi-byte clusters seen at\n"
     "least min_cluster_count times."},
    {"step", learner_step, METH_O,
     "step($self, merges, /)\n--\n\nLearns up to `merges` more merges; False once no more can be learned."},
    {"model_bytes", learner_model_bytes, METH_NOARGS, "model_bytes($self, /)\n--\n\nThe model file's bytes as learning stands."},
    {"segmentation", learner_segmentation, METH_NOARGS,
     "segmentation($self, /)\n--\n\n(text, ids, count) of every distinct unit as learning stands."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only: assigning to one raises AttributeError.
PyGetSetDef learner_getset[] = {
    {"state", learner_state, nullptr, "(tokens, clusters, target, crossed) once learning has started, else None.", nullptr},
    {"counted", learner_counted, nullptr, "(bytes, texts, distinct pieces) while counting, else None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no traverse slot, and none is needed: a LearnerObject refers to no Python object of its
// own, so it cannot be part of a reference cycle.
PyType_Slot learner_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(learner_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(learner_dealloc)},
    {Py_tp_methods, learner_methods},
    {Py_tp_getset, learner_getset},
    {Py_tp_doc, const_cast<char*>("Learner(pieces='words1', keep_texts=False)\n--\n\n"
                                  "The whole-corpus learner: count texts, then start() and step() to a model.")},
    {0, nullptr},
};

// The part of the name before the last dot becomes __module__, the rest the class name. Without
// Py_TPFLAGS_BASETYPE the class cannot be subclassed in Python.
PyType_Spec learner_spec = {"velkari_tools._native.Learner", static_cast<int>(sizeof(LearnerObject)), 0,
                            Py_TPFLAGS_DEFAULT, learner_slots};

PyObject* split_pieces(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"text", "pieces", nullptr};
        PyObject* text = nullptr;
        PyObject* pieces = nullptr;
        // "U" accepts only a str, so `text` needs no check of its own; the caller's reference
        // keeps its UTF-8 alive while the pieces are cut.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O:split_pieces", const_cast<char**>(keywords), &text, &pieces)) {
            return nullptr;
        }
        text::PieceRule rule = text::PieceRule::words1;
        if (pieces != nullptr) {
            const auto named = rule_of(pieces);
            if (!named) return nullptr;
            rule = *named;
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
        if (utf8 == nullptr) return nullptr;
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        bool failed = false;
        text::for_each_piece(std::string_view(utf8, static_cast<std::size_t>(size)), rule, [&](std::string_view piece) {
            // The callback's return does not stop the walk, so after a failure the remaining
            // pieces are skipped here; otherwise Python calls would run with an exception already
            // set.
            if (failed) return;
            Ref item = Ref::steal(PyUnicode_DecodeUTF8(piece.data(), static_cast<Py_ssize_t>(piece.size()), "strict"));
            // PyList_Append takes its own reference, and `item` drops the first one when the
            // callback ends.
            failed = !item || PyList_Append(list.get(), item.get()) < 0;
        });
        if (failed) return nullptr;
        return list.release();
    });
}

// Must stay in static storage, as the function objects keep pointing at these entries after
// PyModule_AddFunctions returns.
PyMethodDef learn_functions[] = {
    {"split_pieces", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(split_pieces)), METH_VARARGS | METH_KEYWORDS,
     "split_pieces(text, pieces='words1')\n--\n\nThe text's pieces under the named rule, in order."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_learn_objects(PyObject* module) {
    // Created on the first call only, so adding to a second module object gives it the same class.
    if (learner_class == nullptr) learner_class = PyType_FromSpec(&learner_spec);
    // PyModule_AddObjectRef takes a reference of its own and leaves the one in learner_class.
    // False means that a Python exception is set, for the module's initialisation to pass on.
    if (learner_class == nullptr || PyModule_AddObjectRef(module, "Learner", learner_class) < 0) return false;
    return PyModule_AddFunctions(module, learn_functions) == 0;
}

}  // namespace velkari::tools_binding
