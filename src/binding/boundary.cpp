// FatalError, the fault report on standard error and the renderings of Python errors in faults.
#include "binding/boundary.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "os/error.hpp"

namespace velkari::binding {
namespace {

// Turns a C++ fault into a pending Python exception and turns Python errors into faults. The two
// failing helpers deal with the pending Python error first, by printing it or by writing it into
// the message, and then fault. The fault unwinds to the call boundary, which has it reported on
// standard error and raised as FatalError. The exception type is shared by the whole process and
// is made on first use.
constexpr const char* fatal_error_name = "velkari_runtime.FatalError";
constexpr const char* fatal_error_doc =
    "Raised when velkari's native code hits a fatal fault.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
    "usually propagates all the way up and ends the interpreter instead of being\n"
    "swallowed by a broad `except Exception`.";
constexpr const char* failed_result_text = "a required Python operation returned an error";
constexpr const char* failed_api_text = "Python API call failed";
constexpr const char* call_data_text = "the call's data";

// Created at the first fault of the process and kept until it ends.
PyObject* fatal_error_type = nullptr;

void report_on_stderr(const Fault& fault) noexcept {
    std::fprintf(stderr, "velkari: fault in thread %ld at %s:%u (%s)\n%s\n",
                 static_cast<long>(::syscall(SYS_gettid)), fault.where.file_name(),
                 static_cast<unsigned>(fault.where.line()), fault.where.function_name(),
                 fault.message.c_str());
    std::fflush(stderr);
}

// "<type>: <value>", then the traceback's lines when there is one.
std::string render_python_error() {
    // Takes the exception out of the interpreter, so the calls below start with no error pending.
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    if (!raised) return "SystemError: attempted to fetch exception but none was set";
    std::string text = "<unprintable error>";
    if (const char* name = Py_TYPE(raised.get())->tp_name) text = name;
    if (Ref value = Ref::steal(PyObject_Str(raised.get()))) {
        if (const char* utf8 = PyUnicode_AsUTF8(value.get())) (text += ": ") += utf8;
    }
    if (Ref traceback = Ref::steal(PyException_GetTraceback(raised.get()))) {
        // Each step runs only if the one before gave an object, so a failed import or format
        // leaves the text without its traceback.
        Ref module = Ref::steal(PyImport_ImportModule("traceback"));
        Ref lines = module ? Ref::steal(PyObject_CallMethod(module.get(), "format_tb", "O", traceback.get())) : Ref();
        Ref joined = lines ? Ref::steal(PyUnicode_Join(nullptr, lines.get())) : Ref();
        if (const char* utf8 = joined ? PyUnicode_AsUTF8(joined.get()) : nullptr) (text += " | traceback:\n") += utf8;
    }
    // Drops an error raised by the rendering itself, which must not stay pending beside the fault.
    PyErr_Clear();
    return text;
}

}  // namespace

void raise_fatal_error(const Fault& fault) noexcept {
    // Reporting comes first, so the message is written even if making the Python exception fails
    // below.
    report_on_stderr(fault);
    if (fatal_error_type == nullptr) {
        fatal_error_type = PyErr_NewExceptionWithDoc(fatal_error_name, fatal_error_doc, PyExc_BaseException, nullptr);
        if (fatal_error_type == nullptr) return;  // its creation error stays pending
    }
    // With "replace", bytes that are not valid UTF-8 become U+FFFD instead of raising a decoding
    // error in place of FatalError.
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(fault.message.data(),
                                                  static_cast<Py_ssize_t>(fault.message.size()), "replace"));
    if (!message) return;
    PyErr_SetObject(fatal_error_type, message.get());
}

void fail_printing_python_error(std::source_location where) {
    // PyErr_Print may be called only with an error set, and it clears that error.
    if (PyErr_Occurred()) PyErr_Print();
    fail(failed_api_text, where);
}

std::string out_of_memory_message() { return os::render_out_of_memory(call_data_text); }

void fail_with_python_error_in_message(std::source_location where) {
    // The rendering consumes the pending error before the fault is thrown, so its details live on
    // only in the message.
    fail(std::string(failed_result_text) + ": " + render_python_error(), where);
}

}  // namespace velkari::binding
