// deserialize_model and load_from_file: one forward pass over bytes held in memory, with capped
// advance reservations so that a damaged count or length fails at the end of the input instead
// of allocating what it claims.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "fault.hpp"
#include "model/file_format.hpp"
#include "model/os_error.hpp"
#include "text/utf8.hpp"

namespace velkari::model {
namespace {

constexpr std::uint64_t reserve_cap_symbols = 32'768;   // lookup, unicode_lookup entries
constexpr std::uint64_t reserve_cap_merges = 174'762;   // merges entries

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    std::size_t remaining() const noexcept { return bytes_.size() - position_; }

    bool u16(std::uint16_t& value) noexcept {
        std::uint64_t wide;
        if (!little_endian(2, wide)) return false;
        value = static_cast<std::uint16_t>(wide);
        return true;
    }
    bool u64(std::uint64_t& value) noexcept { return little_endian(8, value); }
    // The next `length` bytes, only when that many remain.
    bool take(std::uint64_t length, std::string_view& out) noexcept {
        if (length > remaining()) return false;
        out = bytes_.substr(position_, static_cast<std::size_t>(length));
        position_ += static_cast<std::size_t>(length);
        return true;
    }

private:
    bool little_endian(std::size_t width, std::uint64_t& value) noexcept {
        if (remaining() < width) return false;
        value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[position_ + i])) << (8 * i);
        }
        position_ += width;
        return true;
    }
    std::string_view bytes_;
    std::size_t position_ = 0;
};

ReadError end_of_input() { return ReadError{ReadError::Kind::end_of_input}; }

// A closed-on-exit file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string ReadError::render() const {
    switch (kind) {
        case Kind::os: return render_os_error(os_error);
        case Kind::out_of_memory: return "out of memory: the file does not fit in memory";
        case Kind::nul_in_name: return "invalid input: the file name contains a NUL character";
        case Kind::end_of_input: return "unexpected end of input";
        case Kind::key_end_of_input: return "unexpected end of input in a key text (detail: \"\")";
        case Kind::invalid_utf8: {
            std::string text = "invalid UTF-8 in a key text: " + std::to_string(valid_prefix) +
                               " valid bytes, then ";
            if (invalid_length == 0) return text + "an incomplete sequence at its end";
            return text + "an invalid sequence of " + std::to_string(invalid_length) +
                   (invalid_length == 1 ? " byte" : " bytes");
        }
    }
    return "unknown read error";
}

std::variant<Data, ReadError> deserialize_model(std::string_view bytes) {
    Reader in(bytes);
    Data model;
    std::uint64_t count;

    // 1. lookup: id, length, raw bytes (never validated).
    if (!in.u64(count)) return end_of_input();
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint16_t id;
        std::uint64_t length;
        std::string_view value;
        if (!in.u16(id) || !in.u64(length) || !in.take(length, value)) return end_of_input();
        model.lookup.insert(id, std::string(value));
    }

    // 2. merges: left, right, merged id.
    if (!in.u64(count)) return end_of_input();
    model.merges.reserve(static_cast<std::size_t>(std::min(count, reserve_cap_merges)));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint16_t left, right, merged_id;
        if (!in.u16(left) || !in.u16(right) || !in.u16(merged_id)) return end_of_input();
        model.merges.insert_or_assign(TokenPair{left, right}, merged_id);
    }

    // 3. unicode_lookup: length, UTF-8 key, id. The length is checked against the remaining
    // input before anything is taken for the key.
    if (!in.u64(count)) return end_of_input();
    model.unicode_lookup.reserve(static_cast<std::size_t>(std::min(count, reserve_cap_symbols)));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t length;
        std::string_view key;
        if (!in.u64(length)) return end_of_input();
        if (!in.take(length, key)) return ReadError{ReadError::Kind::key_end_of_input};
        if (const auto error = text::validate_utf8(key)) {
            return ReadError{ReadError::Kind::invalid_utf8, 0, error->valid_prefix, error->invalid_length};
        }
        std::uint16_t id;
        if (!in.u16(id)) return end_of_input();
        model.unicode_lookup.insert_or_assign(std::string(key), id);
    }
    // Bytes after the last entry are ignored.
    return model;
}

std::variant<std::string, ReadError> read_whole_file(const std::string& filename) {
    if (filename.find('\0') != std::string::npos) return ReadError{ReadError::Kind::nul_in_name};
    FileDescriptor file(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return ReadError{ReadError::Kind::os, errno};

    std::string bytes;
    struct stat info {};
    std::size_t expected = 0;
    if (::fstat(file.get(), &info) == 0 && info.st_size > 0) expected = static_cast<std::size_t>(info.st_size);
    try {
        // One byte more than the size, so that reading to the end needs no reallocation.
        bytes.resize(expected + 1);
        std::size_t filled = 0;
        for (;;) {
            if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
            const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
            if (got < 0) {
                if (errno == EINTR) continue;
                return ReadError{ReadError::Kind::os, errno};
            }
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
        }
        bytes.resize(filled);
    } catch (const std::bad_alloc&) {
        return ReadError{ReadError::Kind::out_of_memory};
    } catch (const std::length_error&) {
        return ReadError{ReadError::Kind::out_of_memory};
    }
    return bytes;
}

Data load_from_file(const std::string& filename) {
    auto bytes = read_whole_file(filename);
    if (auto* error = std::get_if<ReadError>(&bytes)) fail("Should work: " + error->render());
    auto model = deserialize_model(std::get<std::string>(bytes));
    if (auto* error = std::get_if<ReadError>(&model)) fail("Should work: " + error->render());
    return std::move(std::get<Data>(model));
}

}  // namespace velkari::model
