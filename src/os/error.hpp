// One-line renderings of operating-system errors, and the fault that carries one: the form of
// every file failure of the core.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace velkari::os {

// "os error <number> (<kind>): <the system's message>", e.g.
// "os error 2 (not found): No such file or directory".
std::string render_os_error(int error_number);

// The system's own message for an error number alone, e.g. "No such file or directory".
std::string system_message(int error_number);

// A file name holding a NUL character names no file: no call can even be asked to open it.
inline constexpr std::string_view nul_in_name_text = "invalid input: the file name contains a NUL character";

// "out of memory: <what> does not fit in memory".
std::string render_out_of_memory(std::string_view what);

// The fault "<text>: <rendering of the OS error>".
[[noreturn]] void fail_with_os_error(std::string_view text, int error_number,
                                     std::source_location where = std::source_location::current());

}  // namespace velkari::os
