// What every entry point of velkari_tools._native shares: the call boundary, running core code
// without the interpreter lock, and id lists.
#pragma once

#include <Python.h>

#include <new>
#include <span>

#include "fault.hpp"
#include "pyshared/guarded.hpp"
#include "pyshared/id_list.hpp"
#include "pyshared/ref.hpp"
#include "types.hpp"

namespace velkari::tools_binding {

using pyshared::Ref;
using pyshared::id_list;  // null with MemoryError set when the interpreter refuses it

// velkari_tools.errors.ModelError, taken from the package when the module is made: what every
// failure of a model raises (a file that is not a model, a model without "oov" meeting an unseen
// cluster, an id the model lacks), so that callers catch the tools' own error, not the module's.
extern PyObject* model_error;

// Runs one entry point. `body` returns a new reference, or null with a Python exception set; a
// fault becomes ModelError and running out of memory MemoryError.
struct ModelErrorBoundary {
    const char* uncaught_message = "velkari_tools._native: a fault was not caught at the call boundary";
    void fault(const Fault& fault) const { PyErr_SetString(model_error, fault.message.c_str()); }
    void out_of_memory() const { PyErr_NoMemory(); }
    void other(const std::exception& error) const { PyErr_SetString(model_error, error.what()); }
};

template <class Body>
PyObject* guarded(Body&& body) noexcept {
    return pyshared::guarded(body, ModelErrorBoundary{});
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


}  // namespace velkari::tools_binding
