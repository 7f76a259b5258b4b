// Training's progress lines go to the process's standard output descriptor itself, not through
// any buffer, so each line is visible, whole and in order the moment it is emitted.
#pragma once

#include <string_view>

#include "os/file.hpp"

namespace velkari::train {

inline constexpr std::string_view console_failure_text = "Printing to standard output failed";

// Writes `line` (which ends with its line feed) to descriptor 1 with as many writes as it takes.
// When the descriptor cannot take the line now (a full pipe, say), `wait` waits for it: the caller
// decides what else may run meanwhile. A failure is a fault: the text above, ": " and the
// system's message for the error.
void print_line(std::string_view line, os::WaitWritable wait = os::wait_writable);

}  // namespace velkari::train
