// Rendering of errno values: number, kind name and the system's own message.
#include "os/error.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "fault.hpp"

namespace velkari::os {
namespace {

// Turns errno values into one line of text and raises faults that carry it. The number is paired
// with a fixed kind name and the system's message, and the fault puts the caller's text in front.
// Nothing here reads errno itself: callers pass it by value, so the string allocations on the way
// cannot change the number reported.
std::string_view kind_name(int error_number) noexcept {
    switch (error_number) {
        case ENOENT: return "not found";
        case EACCES:
        case EPERM: return "permission denied";
        case EEXIST: return "already exists";
        case EISDIR: return "is a directory";
        case ENOTDIR: return "not a directory";
        case ENOSPC: return "storage full";
        case EDQUOT: return "quota exceeded";
        case EROFS: return "read-only file system";
        case EFBIG: return "file too large";
        case EINTR: return "interrupted";
        case EINVAL: return "invalid input";
        case ENAMETOOLONG: return "invalid file name";
        case ELOOP: return "file system loop";
        case ENOMEM: return "out of memory";
        case EMFILE:
        case ENFILE: return "too many open files";
        case EBUSY: return "resource busy";
        case ETXTBSY: return "executable file busy";
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both; a second
        // label would not compile.
        case EAGAIN: return "would block";
        case EPIPE: return "broken pipe";
        case EBADF: return "bad file descriptor";
        case EIO: return "input/output error";
        case ESTALE: return "stale network file handle";
        case EXDEV: return "crosses devices";
        // An unlisted number still renders in full, since the number and the system's message
        // stand beside this name.
        default: return "uncategorized";
    }
}

}  // namespace

std::string system_message(int error_number) {
    // The returned std::string copies the message before this buffer goes out of scope.
    char buffer[256];
    // The GNU strerror_r returns its message (maybe a static string), not an int.
    return strerror_r(error_number, buffer, sizeof buffer);
}

std::string render_os_error(int error_number) {
    std::string text = "os error ";
    text += std::to_string(error_number);
    text += " (";
    text += kind_name(error_number);
    text += "): ";
    text += system_message(error_number);
    return text;
}

std::string render_out_of_memory(std::string_view what) {
    std::string text = "out of memory: ";
    text += what;
    text += " does not fit in memory";
    return text;
}

void fail_with_os_error(std::string_view text, int error_number, std::source_location where) {
    std::string message(text);
    message += ": ";
    message += render_os_error(error_number);
    // Passing `where` on keeps the caller's location; a default taken here would name this line.
    fail(std::move(message), where);
}

}  // namespace velkari::os
