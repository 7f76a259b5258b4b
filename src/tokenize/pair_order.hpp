// The one order in which pairs are chosen: by the encoder, by both stages of merge learning and
// by the plain `most_frequent_pair`.
#pragma once

#include <cstdint>
#include <optional>

#include "model/data.hpp"
#include "types.hpp"

namespace velkari::tokenize {

// A pair's place among pairs of equal count; the smaller rank is chosen first. Counts decide
// first (the greater count wins). Among equal counts, a pair that is a key of `merges` beats one
// that is not; between two such pairs the one with the smaller merged id wins; otherwise the
// smaller pair wins, comparing (left, right) lexicographically, i.e. the smaller
// `TokenPair::key()`. Preferring learned pairs lets the encoder merge instead of stopping on a
// tie, and makes stage 1 of training try learned pairs before pairs it would only set aside.
// The key sits in the low 32 bits, so no two pairs share a rank and the order is total: nothing
// depends on the order in which a hash map lists its entries.
using PairRank = std::uint64_t;

inline constexpr PairRank unlearned_rank_bit = PairRank{1} << 48;

constexpr PairRank pair_rank(TokenPair pair, std::optional<TokenId> merged_id) noexcept {
    if (merged_id) return PairRank{*merged_id} << 32 | pair.key();
    return unlearned_rank_bit | pair.key();
}

inline PairRank pair_rank(TokenPair pair, const model::Merges& merges) noexcept {
    const std::int32_t merged_id = merges.merged_id(pair.key());
    return merged_id == model::Merges::absent ? pair_rank(pair, std::nullopt)
                                              : pair_rank(pair, static_cast<TokenId>(merged_id));
}

constexpr std::optional<TokenId> merged_id_of(PairRank rank) noexcept {
    if (rank & unlearned_rank_bit) return std::nullopt;
    return static_cast<TokenId>(rank >> 32);
}

constexpr TokenPair pair_of(PairRank rank) noexcept {
    return TokenPair::from_key(static_cast<std::uint32_t>(rank));
}

// True when a pair with (count, rank) is chosen before one with (other_count, other_rank).
constexpr bool chosen_before(std::uint32_t count, PairRank rank, std::uint32_t other_count,
                             PairRank other_rank) noexcept {
    return count != other_count ? count > other_count : rank < other_rank;
}

}  // namespace velkari::tokenize
