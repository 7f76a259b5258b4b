// Whole lines to standard output at the descriptor level.
#include "train/console.hpp"

#include <cstring>
#include <string>
#include <unistd.h>

#include "fault.hpp"
#include "train/posix_file.hpp"

namespace velkari::train {

void print_line(std::string_view line) {
    const int error = write_all(STDOUT_FILENO, line);
    if (error == 0) return;
    char buffer[256];
    // The GNU strerror_r returns its message (maybe a static string), not an int.
    std::string message(console_failure_text);
    message += ": ";
    message += strerror_r(error, buffer, sizeof buffer);
    fail(std::move(message));
}

}  // namespace velkari::train
