// Owned file descriptors and the whole-buffer write and one-shot read that training's files use.
// Plain POSIX descriptors: other processes may read, write or delete the files meanwhile.
#pragma once

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace velkari::train {

class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes now; the errno of a failed close, else 0. A descriptor is closed even when close
    // reports an error, so it is never closed twice.
    int close() noexcept;
    void reset() noexcept { (void)close(); }

private:
    int fd_ = -1;
};

// Opens with O_CLOEXEC added; an empty descriptor and errno set on failure.
FileDescriptor open_file(const char* path, int flags, int mode = 0666) noexcept;

// Opens a file named by the caller, or fails with "<failure_text>: <rendering>"; a name holding
// a NUL character (which no path can) is refused with the model reader's rendering of that case.
FileDescriptor open_named(const std::string& name, int flags, std::string_view failure_text,
                          std::source_location where = std::source_location::current());

// Writes every byte: a partial write goes on with the rest, an interrupted one is repeated, a
// descriptor that would block is waited for. Returns 0, or the errno of the failure (EIO when a
// write takes nothing).
int write_all(int fd, std::string_view bytes) noexcept;

// One read request, repeated only when interrupted before reading anything. Returns the number
// of bytes read (0 at the end of the file), or -1 with errno set.
long read_some(int fd, char* into, std::size_t capacity) noexcept;

// The fault "<text>: <rendering of the OS error>", the form of every file failure of training.
[[noreturn]] void fail_with_os_error(
    std::string_view text, int error_number,
    std::source_location where = std::source_location::current());

}  // namespace velkari::train
