// The operating-system layer of the core: owned file descriptors, opening with the module's
// rules, writes of whole buffers, interrupt-safe reads and a file read ahead in growing blocks.
// Plain POSIX descriptors: other processes may read, write or delete the files meanwhile.
#pragma once

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace velkari::os {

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
    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Opens with O_CLOEXEC added, repeating an interrupted open; an empty descriptor and errno set on
// failure. The descriptor is never 0, 1 or 2: with standard output closed, the next open would
// otherwise get 1, and every console line would go into that file.
FileDescriptor open_file(const char* path, int flags, int mode = 0666) noexcept;

// Opens a file named by the caller, or fails with "<failure_text>: <rendering>"; a name holding
// a NUL character is refused with `nul_in_name_text`.
FileDescriptor open_named(const std::string& name, int flags, std::string_view failure_text,
                          std::source_location where = std::source_location::current());

// Waits until `fd` takes bytes again; returns 0, or the errno of the failed wait. The caller of
// `write_all` may hand in its own, to let others run meanwhile.
using WaitWritable = int (*)(int fd) noexcept;
int wait_writable(int fd) noexcept;

// Writes every byte: a partial write goes on with the rest, an interrupted one is repeated, a
// descriptor that would block is waited for with `wait`. Returns 0, or the errno of the failure
// (EIO when a write takes nothing).
//
// With `ask_first`, the descriptor is asked (without waiting) whether it takes bytes before each
// write of at most PIPE_BUF bytes, and `wait` runs when it does not: such a write to a pipe or
// terminal that has room never blocks, so the only wait is the one `wait` controls.
int write_all(int fd, std::string_view bytes, WaitWritable wait = wait_writable,
              bool ask_first = false) noexcept;

// One read request, repeated only when interrupted before reading anything. Returns the number
// of bytes read (0 at the end of the file), or -1 with errno set.
long read_some(int fd, char* into, std::size_t capacity) noexcept;

// A file's bytes from where its descriptor stands, read only as far as the caller asks, in blocks
// that start at the file's size (within bounds) and double with each read: a whole regular file
// of a few megabytes takes one read, and an endless or huge file costs only what is asked for.
class ReadAhead {
public:
    explicit ReadAhead(FileDescriptor file) noexcept;

    // The bytes read so far.
    std::string_view bytes() const noexcept { return {buffer_.data(), held_}; }
    // Reads until at least `size` bytes are held or the file ends. Returns 0, or the errno of a
    // failed read. Throws std::bad_alloc when the bytes do not fit in memory.
    int read_to(std::size_t size);

private:
    static constexpr std::size_t smallest_block = std::size_t{64} << 10;
    static constexpr std::size_t largest_first_block = std::size_t{4} << 20;
    FileDescriptor file_;
    std::string buffer_;
    std::size_t held_ = 0;
    std::size_t block_;
    bool at_end_ = false;
};

}  // namespace velkari::os
