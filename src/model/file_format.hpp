// The model file: `lookup`, `merges`, `unicode_lookup`, each a little-endian 8-byte count followed
// by its entries, with no header and no checksum.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "model/data.hpp"

namespace velkari::model {

// Why a model could not be read. `render()` gives the one-line text that follows
// "Should work: " in the fault message.
struct ReadError {
    enum class Kind {
        os,                // `os_error` holds errno
        out_of_memory,     // the model's bytes do not fit in memory
        nul_in_name,       // the file name holds a NUL character
        end_of_input,      // the input ends inside a count, id, length or lookup value
        key_end_of_input,  // a unicode_lookup key is longer than the remaining input
        invalid_utf8,      // a unicode_lookup key is not UTF-8: see the two fields below
    };
    Kind kind;
    int os_error = 0;
    std::size_t valid_prefix = 0;    // invalid_utf8: valid bytes at the start of the key
    std::size_t invalid_length = 0;  // invalid_utf8: 1 to 3, or 0 for an incomplete sequence

    std::string render() const;
};

// Entries go out in a fixed order (ascending ids, pairs, key bytes) so that equal models give
// byte-identical files; the reader accepts any order.
std::string serialize_model(const Data& model);

std::variant<Data, ReadError> deserialize_model(std::string_view bytes);

// Reads the file as far as the model goes (trailing bytes are neither read nor checked) and
// deserializes it; a failure is a fault "Should work: <rendering>".
Data load_from_file(const std::string& filename);

}  // namespace velkari::model
