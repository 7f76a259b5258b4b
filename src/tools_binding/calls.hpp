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

// velkari_tools.errors.ModelError, taken from the package when the module is made: what every
// failure of a model raises (a file that is not a model, a model without "oov" meeting an unseen
// cluster, an id the model lacks), so that callers catch the tools' own error, not the module's.
extern PyObject* model_error;

// Runs one entry point. `body` returns a new reference, or null with a Python exception set; a
// fault becomes ModelError and running out of memory MemoryError.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        try {
            return body();
        } catch (const Fault& fault) {
            PyErr_SetString(model_error, fault.message.c_str());
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::exception& error) {
            PyErr_SetString(model_error, error.what());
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
