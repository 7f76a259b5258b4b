// The call boundary: every entry point runs its body here, so that a fault becomes FatalError
// (after a report on standard error) and nothing escapes into the interpreter as a C++ exception.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <source_location>
#include <string>

#include "fault.hpp"
#include "pyshared/guarded.hpp"
#include "pyshared/ref.hpp"

namespace velkari::binding {

using pyshared::Ref;

// Reports the fault on standard error and sets FatalError(message) as the pending exception.
void raise_fatal_error(const Fault& fault) noexcept;

// For a result object the interpreter could not create: prints the pending Python error on
// standard error, then faults with "Python API call failed".
[[noreturn]] void fail_printing_python_error(std::source_location where = std::source_location::current());

// A required Python operation failed: faults with the generic text, ": " and a rendering of the
// pending Python error (its type, value and traceback) in the message itself.
[[noreturn]] void fail_with_python_error_in_message(std::source_location where = std::source_location::current());

// "out of memory: the call's data does not fit in memory", the form the model reader uses.
std::string out_of_memory_message();

// Runs one entry point; unwinding frees what `body` owned before FatalError is raised. `body`
// returns a new reference, or null with a Python exception set. `where` is the entry point, the
// place given for a fault that has none of its own (running out of memory).
struct FatalErrorBoundary {
    std::source_location where;
    const char* uncaught_message = "velkari: a fault was not caught at the call boundary";
    void fault(const Fault& fault) const { raise_fatal_error(fault); }
    void out_of_memory() const { raise_fatal_error(Fault{out_of_memory_message(), where}); }
    void other(const std::exception& error) const { raise_fatal_error(Fault{error.what(), where}); }
};

template <class Body>
PyObject* guarded(Body&& body, std::source_location where = std::source_location::current()) noexcept {
    return pyshared::guarded(body, FatalErrorBoundary{where});
}

}  // namespace velkari::binding
