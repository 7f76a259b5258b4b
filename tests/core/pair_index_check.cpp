// Checks of the pair index at the C++ level, where AddressSanitizer sees every element of the
// vectors it fills: the sequence a run of merges leaves, copied into a vector of exactly its size,
// must equal the one a plain left-to-right merge gives.
//
// Built and run by tests/test_core.py; by hand, from the repository root:
//   g++ -std=c++20 -g -fsanitize=address,undefined -Isrc tests/core/pair_index_check.cpp
//       src/tokenize/pair_index.cpp -o /tmp/pair_index_check
//   /tmp/pair_index_check
// It prints one line per failed case and exits with status 1 when any failed.
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tokenize/pair_index.hpp"
#include "tokenize/pair_order.hpp"

namespace {

using velkari::TokenId;
using velkari::TokenPair;
using velkari::model::Merges;
using velkari::tokenize::Candidate;
using velkari::tokenize::PairIndex;

using Ids = std::vector<TokenId>;

// The encoder's loop done plainly: recount every pair, take the one chosen first, stop at the
// first pair that is not learned, merge it left to right without overlap.
Ids plain_encode(Ids ids, const Merges& merges) {
    while (ids.size() >= 2) {
        std::optional<TokenPair> best;
        std::uint32_t best_count = 0;
        velkari::tokenize::PairRank best_rank = 0;
        for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
            const TokenPair pair{ids[i], ids[i + 1]};
            std::uint32_t count = 0;
            for (std::size_t j = 0; j + 1 < ids.size(); ++j) count += ids[j] == pair.left && ids[j + 1] == pair.right;
            const auto rank = velkari::tokenize::pair_rank(pair, merges);
            if (!best || velkari::tokenize::chosen_before(count, rank, best_count, best_rank)) {
                best = pair;
                best_count = count;
                best_rank = rank;
            }
        }
        const auto merged = merges.find(*best);
        if (merged == merges.end()) break;
        Ids out;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i + 1 < ids.size() && ids[i] == best->left && ids[i + 1] == best->right) {
                out.push_back(merged->second);
                ++i;
            } else {
                out.push_back(ids[i]);
            }
        }
        ids = std::move(out);
    }
    return ids;
}

// What the encoder does with the index, the result copied into `out` as it is given (fresh, or
// with stale contents and room to spare).
void index_encode(PairIndex& index, const Ids& ids, const Merges& merges, PairIndex::Positions positions, Ids& out) {
    index.build(ids, merges, positions);
    while (const std::optional<Candidate> best = index.top()) {
        if (!best->merged_id) break;
        index.merge(*best, *best->merged_id);
    }
    index.copy_sequence(out);
}

std::string text_of(const Ids& ids) {
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + std::to_string(ids[i]);
    return text + "]";
}

struct Case {
    const char* name;
    Ids ids;
    Merges merges;
    Ids expected;
};

int failures = 0;

void check(const char* name, const Ids& ids, const Merges& merges, const Ids& expected) {
    PairIndex index;
    for (const auto positions : {PairIndex::Positions::all, PairIndex::Positions::learned_only}) {
        Ids fresh;  // capacity exactly the result's: a write past its end is an overflow
        index_encode(index, ids, merges, positions, fresh);
        Ids reused(ids.size() + 8, 9999);  // shrinking keeps the capacity
        index_encode(index, ids, merges, positions, reused);
        for (const Ids* got : {&fresh, &reused}) {
            if (*got != expected) {
                std::printf("%s: %s gives %s, expected %s\n", name, text_of(ids).c_str(), text_of(*got).c_str(),
                            text_of(expected).c_str());
                ++failures;
            }
        }
    }
}

}  // namespace

int main() {
    const std::vector<Case> cases = {
        {"empty", {}, {{{1, 2}, 3}}, {}},
        {"one id", {7}, {{{1, 2}, 3}}, {7}},
        {"nothing learned", {1, 2, 3}, {}, {1, 2, 3}},
        {"last pair merged", {1, 2, 3}, {{{2, 3}, 4}}, {1, 4}},
        {"first pair merged", {1, 2, 3}, {{{1, 2}, 4}}, {4, 3}},
        {"all merged into one", {1, 2, 3}, {{{1, 2}, 4}, {{4, 3}, 5}}, {5}},
        {"tail merged twice", {1, 2, 3, 4}, {{{3, 4}, 5}, {{2, 5}, 6}}, {1, 6}},
        {"run of one id", {7, 7, 7}, {{{7, 7}, 8}}, {8, 7}},
        {"even run", {7, 7, 7, 7}, {{{7, 7}, 8}}, {8, 8}},
        {"merged id equal to a half", {7, 7, 7, 7}, {{{7, 7}, 7}}, {7}},
        {"pair repeated at the end", {1, 2, 1, 2, 1, 2}, {{{1, 2}, 3}}, {3, 3, 3}},
    };
    for (const Case& c : cases) {
        check(c.name, c.ids, c.merges, c.expected);
        if (plain_encode(c.ids, c.merges) != c.expected) {
            std::printf("%s: the plain encoder disagrees with the table\n", c.name);
            ++failures;
        }
    }

    // Small random sequences over few ids, with merges into new ids and into ids of the
    // sequence, so that merges chain, overlap and end at the last position.
    std::mt19937 random(20251216);
    for (int round = 0; round < 1000; ++round) {
        const TokenId alphabet = 2 + random() % 4;
        Ids ids(random() % 12);
        for (TokenId& id : ids) id = 1 + random() % alphabet;
        Merges merges;
        const int learned = random() % 6;
        for (int i = 0; i < learned; ++i) {
            const TokenPair pair{static_cast<TokenId>(1 + random() % (alphabet + i)),
                                 static_cast<TokenId>(1 + random() % (alphabet + i))};
            const auto merged = static_cast<TokenId>(random() % 4 == 0 ? pair.left : alphabet + 1 + i);
            merges.emplace(pair, merged);
        }
        check(("random " + std::to_string(round)).c_str(), ids, merges, plain_encode(ids, merges));
    }
    if (failures) std::printf("%d failed\n", failures);
    return failures ? 1 : 0;
}
