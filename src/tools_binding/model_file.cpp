// The tools' reader of model files: one forward pass that knows, at every field, where it is, so
// that a file that is not a model is told by the offset and the field where it ends.
#include "tools_binding/model_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <optional>

#include "os/error.hpp"
#include "os/file.hpp"
#include "text/utf8.hpp"

namespace velkari::tools_binding {
namespace {

constexpr std::string_view not_a_model_text = ": not a model file: ";
constexpr std::string_view cannot_read_text = ": cannot read the model: ";
constexpr std::string_view too_large_text = "it does not fit in memory";
constexpr std::string_view directory_text = "it is a directory";

// A pipe or a device has no size to check a claim against: what a model read from one may hold.
// Far above any model of 16-bit ids, far below what /dev/urandom's first length would make a
// reader take.
constexpr std::uint64_t stream_max_bytes = std::uint64_t{256} << 20;

// Fields in order from bytes in memory, or from a file read ahead as far as the fields go.
class Fields {
public:
    Fields(std::string_view bytes) noexcept : bytes_(bytes), end_(bytes.size()) {}
    // `size`: the regular file's size, or empty for a pipe or a device.
    Fields(os::ReadAhead& file, std::optional<std::uint64_t> size) noexcept
        : file_(&file), end_(size.value_or(stream_max_bytes)), stream_(!size) {}

    std::size_t position() const noexcept { return position_; }
    // Where the input ends (for a stream: where it ended, or the cap it reached).
    std::uint64_t end() const noexcept { return stream_ && !over_cap_ ? bytes_.size() : end_; }
    bool over_cap() const noexcept { return over_cap_; }
    int read_error() const noexcept { return read_error_; }
    std::string_view taken() const noexcept { return bytes_.substr(0, position_); }

    bool u16(std::uint16_t& value) {
        std::uint64_t wide = 0;
        if (!little_endian(2, wide)) return false;
        value = static_cast<std::uint16_t>(wide);
        return true;
    }
    bool u64(std::uint64_t& value) { return little_endian(8, value); }
    // The next `length` bytes; valid until the next field is read.
    bool take(std::uint64_t length, std::string_view& out) {
        if (!has(length)) return false;
        out = bytes_.substr(position_, static_cast<std::size_t>(length));
        position_ += static_cast<std::size_t>(length);
        return true;
    }

private:
    // A claim past the end the file had when opened is refused without a read: no length asks
    // for more than the file holds.
    bool has(std::uint64_t count) {
        if (count > end_ - position_) {
            over_cap_ = stream_;
            return false;
        }
        if (count <= bytes_.size() - position_) return true;
        if (file_ == nullptr || read_error_ != 0) return false;
        read_error_ = file_->read_to(position_ + static_cast<std::size_t>(count));
        bytes_ = file_->bytes();
        if (count <= bytes_.size() - position_) return true;
        if (!stream_) end_ = bytes_.size();  // the file shrank meanwhile
        return false;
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
    os::ReadAhead* file_ = nullptr;
    std::uint64_t end_;
    std::size_t position_ = 0;
    int read_error_ = 0;
    bool stream_ = false;
    bool over_cap_ = false;
};

std::string not_a_model(std::string_view name, std::string_view reason) {
    return std::string(name) + std::string(not_a_model_text) + std::string(reason);
}

// "it ends at byte 11, inside lookup entry 0"
std::string ends_inside(const Fields& in, const std::string& what) {
    if (in.over_cap()) {
        return "it is a pipe or a device, and " + what + " at byte " + std::to_string(in.position()) +
               " asks for more than the " + std::to_string(stream_max_bytes) + " bytes a model read from one may hold";
    }
    return "it ends at byte " + std::to_string(in.end()) + ", inside " + what;
}

// The reason the fields are not a model, or the record.
std::variant<model::Data, std::string> parse(Fields& in) {
    model::Data record;
    std::uint64_t count = 0;

    // 1. lookup: id, length, raw bytes (never validated).
    if (!in.u64(count)) return ends_inside(in, "the lookup count");
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint16_t id = 0;
        std::uint64_t length = 0;
        std::string_view value;
        if (!in.u16(id) || !in.u64(length)) return ends_inside(in, "lookup entry " + std::to_string(i));
        if (!in.take(length, value)) return ends_inside(in, "the bytes of token " + std::to_string(id));
        record.lookup.insert(id, std::string(value));
    }

    // 2. merges: left, right, merged id.
    if (!in.u64(count)) return ends_inside(in, "the merges count");
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint16_t left = 0, right = 0, merged_id = 0;
        if (!in.u16(left) || !in.u16(right) || !in.u16(merged_id)) {
            return ends_inside(in, "merges entry " + std::to_string(i));
        }
        record.merges.insert_or_assign(TokenPair{left, right}, merged_id);
    }

    // 3. unicode_lookup: length, UTF-8 key, id.
    if (!in.u64(count)) return ends_inside(in, "the unicode_lookup count");
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t length = 0;
        std::string_view key;
        if (!in.u64(length)) return ends_inside(in, "unicode_lookup entry " + std::to_string(i));
        const std::size_t key_start = in.position();
        if (!in.take(length, key)) return ends_inside(in, "the key of unicode_lookup entry " + std::to_string(i));
        if (const auto error = text::validate_utf8(key)) {
            return "the key of unicode_lookup entry " + std::to_string(i) + " is not UTF-8 (at byte " +
                   std::to_string(key_start + error->valid_prefix) + ")";
        }
        std::uint16_t id = 0;
        if (!in.u16(id)) return ends_inside(in, "unicode_lookup entry " + std::to_string(i));
        record.unicode_lookup.insert_or_assign(std::string(key), id);
    }
    return record;
}

std::variant<ReadModel, ModelFault> finish(Fields& in, std::string_view name) {
    try {
        auto parsed = parse(in);
        if (in.read_error() != 0) {
            return ModelFault{std::string(name) + std::string(cannot_read_text) + os::render_os_error(in.read_error())};
        }
        if (auto* reason = std::get_if<std::string>(&parsed)) return ModelFault{not_a_model(name, *reason)};
        return ReadModel{std::move(std::get<model::Data>(parsed)), std::string(in.taken())};
    } catch (const std::bad_alloc&) {
        return ModelFault{not_a_model(name, too_large_text)};
    } catch (const std::length_error&) {
        return ModelFault{not_a_model(name, too_large_text)};
    }
}

}  // namespace

std::variant<ReadModel, ModelFault> read_model_bytes(std::string_view bytes, std::string_view name) {
    Fields in(bytes);
    return finish(in, name);
}

std::variant<ReadModel, ModelFault> read_model_file(const std::string& path, std::string_view name) {
    const auto cannot_read = [&](int error) {
        return ModelFault{std::string(name) + std::string(cannot_read_text) + os::render_os_error(error)};
    };
    if (path.find('\0') != std::string::npos) {
        return ModelFault{std::string(name) + std::string(cannot_read_text) + std::string(os::nul_in_name_text)};
    }
    // Non-blocking, so that opening a FIFO without a writer returns at once; nothing is read
    // from anything but a regular file.
    os::FileDescriptor file = os::open_file(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (!file) return cannot_read(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return cannot_read(errno);
    if (S_ISDIR(info.st_mode)) return ModelFault{not_a_model(name, directory_text)};
    // A pipe's writer may still be writing: the reads wait for it, as they would for a disk.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags == -1 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) return cannot_read(errno);
    os::ReadAhead input(std::move(file));
    Fields in(input, S_ISREG(info.st_mode) ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(info.st_size))
                                           : std::nullopt);
    return finish(in, name);
}

}  // namespace velkari::tools_binding
