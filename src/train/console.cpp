// Whole lines to standard output at the descriptor level.
#include "train/console.hpp"

#include <unistd.h>

#include <string>

#include "fault.hpp"
#include "os/error.hpp"

namespace velkari::train {

void print_line(std::string_view line, os::WaitWritable wait) {
    const int error = os::write_all(STDOUT_FILENO, line, wait, /*ask_first=*/true);
    if (error == 0) return;
    std::string message(console_failure_text);
    message += ": ";
    message += os::system_message(error);
    fail(std::move(message));
}

}  // namespace velkari::train
