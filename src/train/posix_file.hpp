// Training's names for the operating-system layer, for code that still says `train::` for them.
#pragma once

#include "os/error.hpp"
#include "os/file.hpp"

namespace velkari::train {

using os::fail_with_os_error;
using os::FileDescriptor;
using os::open_file;
using os::open_named;
using os::read_some;
using os::write_all;

}  // namespace velkari::train
