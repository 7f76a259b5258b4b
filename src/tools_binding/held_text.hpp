// Text borrowed from Python objects that the value itself holds: the only way the tools' binding
// takes a view of a str's UTF-8. A call that lets other threads run meanwhile reads nothing a
// thread could free: another thread may clear, shrink or refill the list it was given, but the
// strs stay alive as long as these values hold them.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tools_binding/calls.hpp"

namespace velkari::tools_binding {

// One str's UTF-8, with a reference to the str.
class HeldText {
public:
    // Empty with the error set for a str that holds a lone surrogate (its UnicodeEncodeError).
    static std::optional<HeldText> of(PyObject* str) {
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(str, &length);
        if (utf8 == nullptr) return std::nullopt;
        return HeldText(Ref::new_ref(str), std::string_view(utf8, static_cast<std::size_t>(length)));
    }
    std::string_view view() const noexcept { return view_; }

private:
    HeldText(Ref owner, std::string_view view) noexcept : owner_(std::move(owner)), view_(view) {}
    Ref owner_;
    std::string_view view_;
};

// The UTF-8 of every item of an iterable of str, taken while the lock is held, with a tuple of
// the items: for a list, the tuple is a copy of its references, which nothing else can change.
class HeldTexts {
public:
    // Empty with the error set: `iterable` is a str or no iterable (TypeError with
    // `str_message` or `type_message`), an item is no str (TypeError, `item_message` formatted
    // with its index and type name), or a str holds a lone surrogate.
    static std::optional<HeldTexts> of(PyObject* iterable, const char* str_message, const char* type_message,
                                       const char* item_message) {
        if (PyUnicode_Check(iterable)) {
            PyErr_SetString(PyExc_TypeError, str_message);
            return std::nullopt;
        }
        Ref items = tuple_of(iterable, type_message);
        if (!items) return std::nullopt;
        const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
        HeldTexts held(std::move(items));
        held.views_.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PyTuple_GET_ITEM(held.items_.get(), i);
            if (!PyUnicode_Check(item)) {
                PyErr_Format(PyExc_TypeError, item_message, i, Py_TYPE(item)->tp_name);
                return std::nullopt;
            }
            Py_ssize_t length = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(item, &length);
            if (utf8 == nullptr) return std::nullopt;
            held.views_.emplace_back(utf8, static_cast<std::size_t>(length));
            held.bytes_ += static_cast<std::size_t>(length);
        }
        return held;
    }
    std::span<const std::string_view> views() const noexcept { return views_; }
    std::size_t bytes() const noexcept { return bytes_; }

private:
    // A tuple of the items: the object itself when it is a tuple, a copy of a list's references,
    // or what iterating the object gives (TypeError with `type_message` when it has no iterator).
    static Ref tuple_of(PyObject* iterable, const char* type_message) {
        if (PyTuple_CheckExact(iterable)) return Ref::new_ref(iterable);
        if (PyList_CheckExact(iterable)) return Ref::steal(PyList_AsTuple(iterable));
        Ref iterator = Ref::steal(PyObject_GetIter(iterable));
        if (!iterator) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_SetString(PyExc_TypeError, type_message);
            return Ref();
        }
        return Ref::steal(PySequence_Tuple(iterator.get()));
    }

    explicit HeldTexts(Ref items) noexcept : items_(std::move(items)) {}
    Ref items_;  // a tuple, which holds every str that `views_` reads
    std::vector<std::string_view> views_;
    std::size_t bytes_ = 0;
};

}  // namespace velkari::tools_binding
