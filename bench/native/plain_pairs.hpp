// Pair statistics and the merge step over plain id sequences: the straightforward versions,
// recounting from scratch, for the benchmarks' plain encoder and plain trainer
// (encode_compare.cpp, train_phases.cpp), which check that the core's incremental machinery
// (src/tokenize/pair_index.hpp) gives the same results and show how much faster it is.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/data.hpp"
#include "types.hpp"

namespace velkari::plain {

// Every adjacent pair with its number of occurrences, overlapping ones included: 5 5 5 holds
// (5, 5) twice. Fewer than two ids give an empty map.
PairCounts count_pairs(std::span<const TokenId> sequence);

struct PairCount {
    TokenPair pair;
    std::uint32_t count = 0;
};

// The pair with the greatest count, ties broken as pair_order.hpp says; without `merges` every
// pair counts as unlearned, so the smaller pair wins a tie. Fails with "Counter should not be
// zero" on an empty map.
PairCount most_frequent_pair(const PairCounts& counts, const model::Merges* merges = nullptr);

// Replaces every occurrence of `pair` by `new_id`, scanning left to right without overlap:
// 7 7 7 with (7, 7) gives new_id 7, and 7 7 7 7 gives new_id new_id.
std::vector<TokenId> merge_pair(std::span<const TokenId> sequence, TokenPair pair, TokenId new_id);

}  // namespace velkari::plain
