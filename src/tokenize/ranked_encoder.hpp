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
    // Appends the ids of the clusters of `text`, calling `make_room(append, ids)` before each
    // cluster or part of a run with at most `ids` ids; it may merge and replace the appender.
    template <class MakeRoom>
    void append_clusters(std::string_view text, RankedMerger::Appender& append, MakeRoom&& make_room) const;
    std::vector<TokenId> encode_whole(RankedMerger& merger, std::string_view text) const;
    std::vector<TokenId> encode_in_pieces(std::string_view text) const;
    // Whether no merge can join a token that ends in cluster id `left` with one that starts in
    // cluster id `right` (so that a text can be cut between them).
    bool cut_between(TokenId left, TokenId right) const noexcept;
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

    // The pairs (last cluster id of the left half, first cluster id of the right half) of every
    // merge, open-addressed as keys (`no_junction` where none): a merge joins two tokens only where their
    // clusters meet as one of these. Empty when the model's shape does not allow cutting (see
    // the constructor).
    static constexpr std::uint64_t no_junction = ~std::uint64_t{0};
    std::vector<std::uint64_t> junctions_;
    unsigned junction_shift_ = 0;
};

}  // namespace velkari::tokenize
