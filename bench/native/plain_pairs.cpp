// The plain pair statistics and merge step.
#include "plain_pairs.hpp"

#include "fault.hpp"
#include "tokenize/pair_order.hpp"

namespace velkari::plain {
namespace {

constexpr const char* no_pair_message = "Counter should not be zero";

}  // namespace

PairCounts count_pairs(std::span<const TokenId> sequence) {
    PairCounts counts;
    // Written as i + 1 < size because size() - 1 would wrap around on an empty sequence.
    for (std::size_t i = 0; i + 1 < sequence.size(); ++i) ++counts[{sequence[i], sequence[i + 1]}];
    return counts;
}

PairCount most_frequent_pair(const PairCounts& counts, const model::Merges* merges) {
    if (counts.empty()) fail(no_pair_message);
    PairCount best;
    tokenize::PairRank best_rank = 0;
    bool first = true;
    for (const auto& [pair, count] : counts) {
        const tokenize::PairRank rank = merges ? tokenize::pair_rank(pair, *merges) : tokenize::pair_rank(pair, std::nullopt);
        // The first pair is taken without a comparison, since best and best_rank don't describe a
        // real pair yet.
        if (first || tokenize::chosen_before(count, rank, best.count, best_rank)) {
            best = {pair, count};
            best_rank = rank;
            first = false;
        }
    }
    return best;
}

std::vector<TokenId> merge_pair(std::span<const TokenId> sequence, TokenPair pair, TokenId new_id) {
    std::vector<TokenId> merged;
    // A merge never lengthens the sequence, so this one reservation is enough.
    merged.reserve(sequence.size());
    const std::size_t n = sequence.size();
    std::size_t i = 0;
    while (i < n) {
        // The bound is tested first, so the last id is never compared with one past the end: for 1
        // 2 1 and (1, 2), i goes from 0 to 2 and the final 1 is copied.
        if (i + 1 < n && sequence[i] == pair.left && sequence[i + 1] == pair.right) {
            merged.push_back(new_id);
            i += 2;
        } else {
            merged.push_back(sequence[i]);
            i += 1;
        }
    }
    return merged;
}

}  // namespace velkari::plain
