// The one failure type of the core: a message and the place where it was raised. The core throws
// it; only the call boundary of the binding catches it, and nobody catches it to carry on.
#pragma once

#include <source_location>
#include <string>
#include <utility>

namespace velkari {

struct Fault {
    std::string message;
    std::source_location where;
};

[[noreturn]] inline void fail(std::string message,
                              std::source_location where = std::source_location::current()) {
    throw Fault{std::move(message), where};
}

}  // namespace velkari
