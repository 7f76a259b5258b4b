// Descriptors, opening, whole-buffer writes, interrupt-safe reads and read-ahead.
#include "os/file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "fault.hpp"
#include "os/error.hpp"

namespace velkari::os {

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
    if (fd >= 0 && fd <= STDERR_FILENO) {
        // A standard descriptor was free: move the file above them and leave the slot free.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int error = errno;
        ::close(fd);
        errno = error;
        fd = moved;
    }
    return FileDescriptor(fd);
}

FileDescriptor open_named(const std::string& name, int flags, std::string_view failure_text,
                          std::source_location where) {
    if (name.find('\0') != std::string::npos) {
        std::string message(failure_text);
        message += ": ";
        message += nul_in_name_text;
        fail(std::move(message), where);
    }
    FileDescriptor file = open_file(name.c_str(), flags);
    if (!file) fail_with_os_error(failure_text, errno, where);
    return file;
}

int wait_writable(int fd) noexcept {
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
    return 0;
}

namespace {

// Whether a write to `fd` would go ahead now. An error or hang-up counts as ready: the write
// then reports it.
bool takes_bytes_now(int fd) noexcept {
    pollfd ready{fd, POLLOUT, 0};
    int result;
    do {
        result = ::poll(&ready, 1, 0);
    } while (result < 0 && errno == EINTR);
    return result != 0;
}

}  // namespace

int write_all(int fd, std::string_view bytes, WaitWritable wait, bool ask_first) noexcept {
    while (!bytes.empty()) {
        std::size_t piece = bytes.size();
        if (ask_first) {
            // A pipe reports room when a page is free; a write of at most PIPE_BUF bytes then
            // goes through without blocking.
            piece = std::min<std::size_t>(piece, PIPE_BUF);
            if (!takes_bytes_now(fd)) {
                if (const int error = wait(fd)) return error;
                continue;
            }
        }
        const ssize_t written = ::write(fd, bytes.data(), piece);
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written == 0) return EIO;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A descriptor shared with a process that made it non-blocking (a terminal, a pipe):
            // wait until it takes bytes again rather than lose the line.
            if (const int error = wait(fd)) return error;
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

ReadAhead::ReadAhead(FileDescriptor file) noexcept : file_(std::move(file)), block_(smallest_block) {
    struct stat status {};
    if (::fstat(file_.get(), &status) == 0 && status.st_size > 0) {
        // A regular file of up to a few megabytes (every real model) comes in with one read.
        const auto size = static_cast<std::uint64_t>(status.st_size);
        block_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(size, smallest_block, largest_first_block));
    }
}

int ReadAhead::read_to(std::size_t size) {
    while (held_ < size && !at_end_) {
        // Never the size asked for in one step: a length read from a damaged file may claim far
        // more than the file holds, and only bytes that really arrive take memory.
        const std::size_t request = block_;
        if (buffer_.size() < held_ + request) buffer_.resize(held_ + request);
        const long got = read_some(file_.get(), buffer_.data() + held_, request);
        if (got < 0) return errno;
        if (got == 0) at_end_ = true;
        held_ += static_cast<std::size_t>(got);
        // Each block as large as all before it: the number of reads grows with the logarithm of
        // what is read, and the buffer is never more than about twice what was asked for.
        block_ = std::max(block_, held_);
    }
    return 0;
}

}  // namespace velkari::os
