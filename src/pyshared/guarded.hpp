// The call boundary both bindings build theirs on: a body runs here, so that nothing escapes into
// the interpreter as a C++ exception. What a fault becomes is each binding's own (the module's
// FatalError with its report, the tools' ModelError), given as a `Boundary`.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "fault.hpp"

namespace velkari::pyshared {

// `boundary` sets the Python error for each kind of failure: `fault(const Fault&)`,
// `out_of_memory()` for std::bad_alloc, `other(const std::exception&)`; `uncaught_message` ends
// the process if setting one throws. `body` returns a new reference, or null with a Python
// exception set (a null without one becomes SystemError, as the interpreter would say).
template <class Boundary, class Body>
PyObject* guarded(Body&& body, const Boundary& boundary) noexcept {
    try {
        try {
            PyObject* result = body();
            if (result == nullptr && !PyErr_Occurred()) {
                PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
            }
            return result;
        } catch (const Fault& fault) {
            boundary.fault(fault);
        } catch (const std::bad_alloc&) {  // from a container, anywhere in the core
            boundary.out_of_memory();
        } catch (const std::exception& error) {
            boundary.other(error);
        }
    } catch (...) {
        // Converting a fault must never itself throw; if it did, no state is trustworthy.
        Py_FatalError(boundary.uncaught_message);
    }
    return nullptr;
}

}  // namespace velkari::pyshared
