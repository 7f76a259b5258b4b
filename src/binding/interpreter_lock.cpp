// Waits with the interpreter lock released.
#include "binding/interpreter_lock.hpp"

#include <Python.h>

#include "os/file.hpp"

namespace velkari::binding {

int wait_writable_without_the_lock(int fd) noexcept {
    int error;
    Py_BEGIN_ALLOW_THREADS
    error = os::wait_writable(fd);
    Py_END_ALLOW_THREADS
    return error;
}

}  // namespace velkari::binding
