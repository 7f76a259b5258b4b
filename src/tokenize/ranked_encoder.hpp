// The rank-order encoder: text to token ids, merging in the order the model learned its merges.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "model/data.hpp"
#include "tokenize/ranked_merge.hpp"
#include "types.hpp"

namespace velkari::tokenize {

// Whether the model holds byte tokens: ids 1 to 256 are the single bytes 0x00 to 0xFF in
// `lookup`, and none of them is a value of `unicode_lookup` or a merged id of `merges`. They may
// still be halves of merges (a trained model never makes them so, but a model file may).
bool has_byte_tokens(const model::Data& model);

// Splits text into grapheme clusters and maps them to ids exactly as `encode` does, then merges
// as RankedMerger says. A cluster without an id of its own becomes, in a model with byte
// tokens, the byte tokens of its UTF-8 bytes (id = byte + 1), so that decoding gives the text
// back; in any other model it is the id of "oov", as in `encode`. The byte tokens then take part
// in merging like any other id: with a trained model no merge has them as a half.
//
// Reads the model it was made with, which must outlive it and stay unchanged; `encode` may run
// on any number of threads at once.
class RankedEncoder {
public:
    explicit RankedEncoder(const model::Data& model);

    // Any well-formed UTF-8 text; fails on a model without "oov" whose map misses a cluster (as
    // `encode` does) when no byte tokens stand in for it, and, as `encode` does, on a text of
    // more than 2^28 ids before merging ("text too long").
    std::vector<TokenId> encode(std::string_view text) const;

    bool byte_fallback() const noexcept { return byte_fallback_; }

private:
    std::vector<TokenId> encode_with(RankedMerger& merger, std::string_view text) const;
    std::size_t sequence_length(std::string_view text) const;

    const model::Data& model_;
    MergeTable table_;
    bool byte_fallback_;
    std::optional<TokenId> oov_id_;
    // The id that a cluster of one ASCII byte gives, its stand-in included, or `absent` for none.
    static constexpr std::int32_t absent = -1;
    std::array<std::int32_t, 128> ascii_ids_;
    // The id of each cluster of one two-byte character (U+0080 to U+07FF: Latin with marks,
    // Greek, Cyrillic, Hebrew, Arabic...) by its code point, or `absent` when it has none.
    std::array<std::int32_t, 0x800> two_byte_ids_;
};

}  // namespace velkari::tokenize
