// Merge learning for one chunk: re-apply learned merges (chunks after the first), then learn new
// ones, on incrementally maintained pair counts.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "model/data.hpp"
#include "train/report.hpp"
#include "types.hpp"

namespace velkari::train {

inline constexpr int reapply_stop_misses = 7;
inline constexpr int learn_iterations = 700;
inline constexpr std::uint32_t min_merge_count = 10;

// One per training call: it keeps its working buffers from chunk to chunk.
class MergeLearner {
public:
    MergeLearner();
    ~MergeLearner();
    MergeLearner(const MergeLearner&) = delete;
    MergeLearner& operator=(const MergeLearner&) = delete;

    // Stage 1 when `chunk_index` is not 0, the chunk-converted line, then stage 2. New merges
    // and their tokens go straight into `model`.
    void learn_merges(model::Data& model, std::span<const TokenId> sequence,
                      std::size_t chunk_index, Report& report);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velkari::train
