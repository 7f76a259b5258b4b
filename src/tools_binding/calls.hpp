// What every entry point of velkari_tools._native shares: the call boundary, running core code
// without the interpreter lock, and id lists.
#pragma once

#include <Python.h>

#include <new>
#include <span>

#include "binding/ref.hpp"
#include "fault.hpp"
#include "types.hpp"

namespace velkari::tools_binding {

using binding::Ref;

// The module's exception for a fault of the core (a model without "oov" meeting an unseen
// cluster), created with the module; an Exception, since the module keeps no state a fault
// could spoil.
extern PyObject* encode_error;

// Runs one entry point. `body` returns a new reference, or null with a Python exception set; a
// fault becomes EncodeError and running out of memory MemoryError.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        try {
            return body();
        } catch (const Fault& fault) {
            PyErr_SetString(encode_error, fault.message.c_str());
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::exception& error) {
            PyErr_SetString(encode_error, error.what());
        }
    } catch (...) {
        Py_FatalError("velkari_tools._native: a fault was not caught at the call boundary");
    }
    return nullptr;
}

// Runs `work` without the interpreter lock when `release` holds; the lock is taken back however
// `work` ends, before its exception reaches the boundary.
template <class Work>
auto run_released(bool release, Work&& work) {
    if (!release) return work();
    struct Reacquire {
        PyThreadState* state;
        ~Reacquire() { PyEval_RestoreThread(state); }
    } reacquire{PyEval_SaveThread()};
    return work();
}

// A new list of ints; faults when the interpreter cannot make it.
PyObject* id_list(std::span<const TokenId> ids);

}  // namespace velkari::tools_binding
