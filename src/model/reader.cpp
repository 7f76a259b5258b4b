// deserialize_model and load_from_file: one forward pass over the bytes of a model file, which
// come either from memory or from the file itself, read only as far as the model goes.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

#include "fault.hpp"
#include "model/file_format.hpp"
#include "os/error.hpp"
#include "os/file.hpp"
#include "text/utf8.hpp"

namespace velkari::model {
namespace {

constexpr std::string_view load_failure_text = "Should work";
constexpr std::string_view whole_file_text = "the file";
constexpr std::string_view end_of_input_text = "unexpected end of input";
constexpr std::string_view key_end_of_input_text = "unexpected end of input in a key text (detail: \"\")";
constexpr std::string_view invalid_utf8_text = "invalid UTF-8 in a key text: ";
constexpr std::string_view unknown_error_text = "unknown read error";

// A count is the file's claim, not a promise: reserving it as it stands would let the eight
// bytes of one count ask for any amount of memory. The advance reservation is therefore capped,
// and past the cap a map grows only as entries actually arrive. 174,762 merge entries are 1 MiB
// of file at 6 bytes each; 32,768 keys, half the id space, are more than a model trained on text
// of one script holds. Either cap costs at most a few megabytes when a count lies.
constexpr std::uint64_t reserve_cap_symbols = 32'768;   // unicode_lookup entries
constexpr std::uint64_t reserve_cap_merges = 174'762;   // merges entries

// Little-endian fields from bytes in memory, or from a file read ahead as far as the fields go.
class Reader {
public:
    explicit Reader(std::string_view bytes) noexcept : bytes_(bytes) {}
    explicit Reader(os::ReadAhead& file) noexcept : file_(&file) {}

    // The errno of a failed read of the file, else 0. A field that a failed read cut short is
    // reported as missing, and this says why.
    int read_error() const noexcept { return read_error_; }

    bool u16(std::uint16_t& value) {
        std::uint64_t wide;
        if (!little_endian(2, wide)) return false;
        value = static_cast<std::uint16_t>(wide);
        return true;
    }
    bool u64(std::uint64_t& value) { return little_endian(8, value); }
    // The next `length` bytes, only when that many remain; valid until the next field is read.
    bool take(std::uint64_t length, std::string_view& out) {
        if (!has(length)) return false;
        out = bytes_.substr(position_, static_cast<std::size_t>(length));
        position_ += static_cast<std::size_t>(length);
        return true;
    }

private:
    // Whether `count` more bytes are there, reading on in the file when there is one.
    bool has(std::uint64_t count) {
        const std::size_t remaining = bytes_.size() - position_;
        if (count <= remaining) return true;
        if (file_ == nullptr || read_error_ != 0) return false;
        if (count > std::numeric_limits<std::size_t>::max() - position_) return false;
        read_error_ = file_->read_to(position_ + static_cast<std::size_t>(count));
        bytes_ = file_->bytes();
        return count <= bytes_.size() - position_;
    }
    bool little_endian(std::size_t width, std::uint64_t& value) {
        if (!has(width)) return false;
        value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[position_ + i])) << (8 * i);
        }
        position_ += width;
        return true;
    }

    std::string_view bytes_;
    std::size_t position_ = 0;
    os::ReadAhead* file_ = nullptr;
    int read_error_ = 0;
};

ReadError end_of_input() { return ReadError{ReadError::Kind::end_of_input}; }

std::variant<Data, ReadError> deserialize(Reader& in) {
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
    // Bytes after the last entry are ignored, and never read from a file.
    return model;
}

std::variant<Data, ReadError> read_model_file(const std::string& filename) {
    if (filename.find('\0') != std::string::npos) return ReadError{ReadError::Kind::nul_in_name};
    os::FileDescriptor file = os::open_file(filename.c_str(), O_RDONLY);
    if (!file) return ReadError{ReadError::Kind::os, errno};
    os::ReadAhead input(std::move(file));
    Reader in(input);
    try {
        auto model = deserialize(in);
        if (in.read_error() != 0) return ReadError{ReadError::Kind::os, in.read_error()};
        return model;
    } catch (const std::bad_alloc&) {
        return ReadError{ReadError::Kind::out_of_memory};
    } catch (const std::length_error&) {
        return ReadError{ReadError::Kind::out_of_memory};
    }
}

}  // namespace

std::string ReadError::render() const {
    switch (kind) {
        case Kind::os: return os::render_os_error(os_error);
        case Kind::out_of_memory: return os::render_out_of_memory(whole_file_text);
        case Kind::nul_in_name: return std::string(os::nul_in_name_text);
        case Kind::end_of_input: return std::string(end_of_input_text);
        case Kind::key_end_of_input: return std::string(key_end_of_input_text);
        case Kind::invalid_utf8: {
            std::string text = std::string(invalid_utf8_text) + std::to_string(valid_prefix) + " valid bytes, then ";
            if (invalid_length == 0) return text + "an incomplete sequence at its end";
            return text + "an invalid sequence of " + std::to_string(invalid_length) +
                   (invalid_length == 1 ? " byte" : " bytes");
        }
    }
    return std::string(unknown_error_text);
}

std::variant<Data, ReadError> deserialize_model(std::string_view bytes) {
    Reader in(bytes);
    return deserialize(in);
}

Data load_from_file(const std::string& filename) {
    auto model = read_model_file(filename);
    if (auto* error = std::get_if<ReadError>(&model)) fail(std::string(load_failure_text) + ": " + error->render());
    return std::move(std::get<Data>(model));
}

}  // namespace velkari::model
