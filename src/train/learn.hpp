// Merge learning for one chunk: re-apply learned merges (chunks after the first), then learn new
// ones, on incrementally maintained pair counts.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "model/data.hpp"
#include "tokenize/pair_index.hpp"
#include "train/report.hpp"
#include "types.hpp"

namespace velkari::train {

inline constexpr int reapply_stop_misses = 7;
inline constexpr int learn_iterations = 700;
inline constexpr std::uint32_t min_merge_count = 10;

// The most bytes a learned token may hold: 16 MiB. A token learned from text is a run of one
// chunk's text, and a chunk's text is at most three times `chunk_bytes` (each byte decoding to
// at most one 3-byte U+FFFD), under 9.3 MB, so text never reaches it. Only a model file that gives
// a token megabytes of bytes can: every merge of such a token with itself doubles it, and without
// a bound a few dozen merges would ask for more memory than any machine has.
inline constexpr std::size_t max_token_bytes = std::size_t{16} << 20;

// One per training call: it keeps its working buffers from chunk to chunk.
class MergeLearner {
public:
    // Stage 1 when `chunk_index` is not 0, the chunk-converted line, then stage 2. New merges
    // and their tokens go straight into `model`. A merge whose token would exceed
    // `max_token_bytes` fails the call, with what was learned before it kept. `sequence` is
    // freed once the index holds it, so that it takes no memory while the merges are learned.
    void learn_merges(model::Data& model, std::vector<TokenId>& sequence,
                      std::size_t chunk_index, Report& report);

private:
    tokenize::PairIndex index_;
};

}  // namespace velkari::train
