// UTF-8 validation that says where the first error is, and decoding with replacement
// (one U+FFFD per maximal subpart of an ill-formed sequence).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkari::text {

// Where validation stopped: `valid_prefix` bytes at the start form valid UTF-8; after them stands
// either an invalid sequence of `invalid_length` bytes (1 to 3, the longest prefix of a
// well-formed sequence, at least 1), or, when `invalid_length` is 0, a sequence that is valid so
// far but cut off by the end of the input.
struct Utf8Error {
    std::size_t valid_prefix = 0;
    std::size_t invalid_length = 0;
    bool incomplete() const noexcept { return invalid_length == 0; }
};

// Empty when the whole input is well-formed UTF-8.
std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept;

// Appends `bytes` to `out` as text: well-formed sequences unchanged, every maximal subpart of an
// ill-formed sequence as one U+FFFD.
void append_with_replacement(std::string& out, std::string_view bytes);
std::string decode_with_replacement(std::string_view bytes);

// The number of bytes (0 to 3) at the end of `bytes` that begin a well-formed sequence but stop
// before its end: what a reader cut off mid-character should carry over to its next read.
std::size_t incomplete_tail_length(std::string_view bytes) noexcept;

}  // namespace velkari::text
