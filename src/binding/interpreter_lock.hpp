// Work done with the interpreter lock released, for waits that must not stop other Python threads.
#pragma once

namespace velkari::binding {

// Waits until `fd` takes bytes with the interpreter lock released, so that the thread that
// drains a pipe on standard output (as notebook kernels have) can run meanwhile.
int wait_writable_without_the_lock(int fd) noexcept;

}  // namespace velkari::binding
