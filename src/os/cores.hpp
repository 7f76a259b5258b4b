// How many cores the process may run on.
#pragma once

#include <cstddef>

namespace velkari::os {

// The CPUs in the process's affinity mask (what `taskset` or a container allows), at least 1.
std::size_t available_cores() noexcept;

}  // namespace velkari::os
