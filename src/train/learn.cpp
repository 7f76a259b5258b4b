// Merge learning for one chunk on the incremental pair index: stage 1 re-applies learned merges,
// stage 2 learns new ones.
#include "train/learn.hpp"

#include <string>
#include <vector>

#include "fault.hpp"
#include "train/chunks.hpp"

namespace velkari::train {
namespace {

static_assert(max_token_bytes > 3 * chunk_bytes, "a token learned from text must stay below the bound");

constexpr std::string_view missing_half_text = "This should not happen";
constexpr std::string_view token_too_long_text = "Token too long: merging the pair ";

// "Token too long: merging the pair (1, 1) would make a token of 33554432 bytes; a token holds
// at most 16777216"
[[noreturn]] void fail_token_too_long(TokenPair pair, std::size_t size) {
    std::string message(token_too_long_text);
    message += '(' + std::to_string(pair.left) + ", " + std::to_string(pair.right) + ')';
    message += " would make a token of " + std::to_string(size) + " bytes; a token holds at most ";
    message += std::to_string(max_token_bytes);
    fail(std::move(message));
}

// Stage 1: the chosen pair that has not been tried yet is merged with its learned id, or set
// aside as tried, until 7 tries in a row miss. A tried pair stays out for the rest of the stage:
// `merges` does not change here, so it would miss again. The stage also ends when every pair
// left has been tried, or no pair is left at all.
void reapply_learned_merges(tokenize::PairIndex& index, Report& report) {
    int failures = 0;
    while (failures < reapply_stop_misses) {
        const std::optional<tokenize::Candidate> best = index.top();
        if (!best) break;
        if (best->merged_id) {
            index.merge(*best, *best->merged_id);
            failures = 0;
            report.found_match(best->pair);
        } else {
            index.set_aside(*best);
            ++failures;
            report.failed_match(failures);
        }
    }
    index.restore_set_aside();
}

// Stage 2: up to 700 iterations, each merging the chosen pair if it occurs at least 10 times.
// An iteration that merges nothing leaves the sequence as it is, so every later one would merge
// nothing either: the stage ends there.
void learn_new_merges(model::Data& model, tokenize::PairIndex& index, Report& report) {
    for (int iteration = 0; iteration < learn_iterations; ++iteration) {
        const std::optional<tokenize::Candidate> best = index.top();
        if (!best || best->count < min_merge_count) return;
        if (best->merged_id) {
            report.known_merge(iteration);
            index.merge(*best, *best->merged_id);
            continue;
        }
        const TokenPair pair = best->pair;
        // Both halves are checked before anything is inserted, so a model that lacks one keeps no
        // merge that points at a token without bytes.
        const std::string* left = model.lookup.find(pair.left);
        const std::string* right = model.lookup.find(pair.right);
        if (left == nullptr || right == nullptr) fail(std::string(missing_half_text));
        const std::size_t size = left->size() + right->size();
        if (size > max_token_bytes) fail_token_too_long(pair, size);
        // With every id in use there is nothing to learn; existing tokens are never overwritten.
        const std::optional<TokenId> new_id = model.lookup.next_id();
        if (!new_id) return;
        std::string bytes;
        bytes.reserve(size);
        bytes.append(*left).append(*right);
        model.merges.insert_or_assign(pair, *new_id);
        model.lookup.insert(*new_id, std::move(bytes));
        index.learn(*best, *new_id);
        report.merge_to_log(*new_id, pair, best->count, iteration);
        index.merge(*best, *new_id);
        report.merge_to_console(*new_id, pair, best->count, iteration);
    }
}

}  // namespace

void MergeLearner::learn_merges(model::Data& model, std::vector<TokenId>& sequence,
                                std::size_t chunk_index, Report& report) {
    index_.build(sequence, model.merges);
    std::vector<TokenId>().swap(sequence);
    if (chunk_index != 0) reapply_learned_merges(index_, report);
    report.chunk_converted();
    learn_new_merges(model, index_, report);
}

}  // namespace velkari::train
