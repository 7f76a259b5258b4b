// One-line renderings of operating-system errors, shared by every file operation of the core.
#pragma once

#include <string>

namespace velkari::model {

// "os error <number> (<kind>): <the system's message>", e.g.
// "os error 2 (not found): No such file or directory".
std::string render_os_error(int error_number);

}  // namespace velkari::model
