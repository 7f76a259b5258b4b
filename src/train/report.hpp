// The lines that merge learning emits, as an interface: training writes them to standard output
// and the training log; the training benchmark drops them, to time learning alone.
#pragma once

#include <cstdint>

#include "types.hpp"

namespace velkari::train {

class Report {
public:
    virtual ~Report() = default;
    // Stage 1 (chunks after the first): a learned pair was merged / a pair missed
    // (`failure_count` is the count of misses in a row after this one, 1 to 7).
    virtual void found_match(TokenPair pair) = 0;
    virtual void failed_match(int failure_count) = 0;
    // Between stage 1 and stage 2 of every chunk.
    virtual void chunk_converted() = 0;
    // Stage 2: iteration `iteration` merged a pair that `merges` already held.
    virtual void known_merge(int iteration) = 0;
    // Stage 2, a new merge: the merge line goes to the training log (only when logs are printed)
    // before the sequence is rewritten, and to standard output after it.
    virtual void merge_to_log(TokenId new_id, TokenPair pair, std::uint32_t count, int iteration) = 0;
    virtual void merge_to_console(TokenId new_id, TokenPair pair, std::uint32_t count, int iteration) = 0;
};

}  // namespace velkari::train
