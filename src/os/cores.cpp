// The affinity mask, which a thread count should follow rather than the machine's total.
#include "os/cores.hpp"

#include <sched.h>

#include <thread>

namespace velkari::os {

std::size_t available_cores() noexcept {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned machine = std::thread::hardware_concurrency();
    return machine > 0 ? machine : 1;
}

}  // namespace velkari::os
