// Owned file descriptors, whole-buffer writes and interrupt-safe reads.
#include "train/posix_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "fault.hpp"
#include "model/file_format.hpp"
#include "model/os_error.hpp"

namespace velkari::train {

int FileDescriptor::close() noexcept {
    if (fd_ < 0) return 0;
    // Linux releases the descriptor even when close fails (EINTR included): retrying could close
    // a descriptor that another open has reused meanwhile.
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
}

FileDescriptor open_file(const char* path, int flags, int mode) noexcept {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

FileDescriptor open_named(const std::string& name, int flags, std::string_view failure_text,
                          std::source_location where) {
    if (name.find('\0') != std::string::npos) {
        std::string message(failure_text);
        message += ": ";
        message += model::ReadError{model::ReadError::Kind::nul_in_name}.render();
        fail(std::move(message), where);
    }
    FileDescriptor file = open_file(name.c_str(), flags);
    if (!file) fail_with_os_error(failure_text, errno, where);
    return file;
}

int write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written == 0) return EIO;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A descriptor shared with a process that made it non-blocking (a terminal, a pipe):
            // wait until it takes bytes again rather than lose the line.
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
            continue;
        }
        return errno;
    }
    return 0;
}

long read_some(int fd, char* into, std::size_t capacity) noexcept {
    ssize_t got;
    do {
        got = ::read(fd, into, capacity);
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

void fail_with_os_error(std::string_view text, int error_number, std::source_location where) {
    std::string message(text);
    message += ": ";
    message += model::render_os_error(error_number);
    fail(std::move(message), where);
}

}  // namespace velkari::train
