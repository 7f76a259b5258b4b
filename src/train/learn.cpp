// Stand-in for merge learning until the real one is merged: only the chunk-converted line.
#include "train/learn.hpp"

namespace velkari::train {

struct MergeLearner::State {};

MergeLearner::MergeLearner() : state_(std::make_unique<State>()) {}
MergeLearner::~MergeLearner() = default;

void MergeLearner::learn_merges(model::Data&, std::span<const TokenId>, std::size_t, Report& report) {
    report.chunk_converted();
}

}  // namespace velkari::train
