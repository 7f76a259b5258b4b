// The encoder: clusters to ids, then merging while the pair chosen next is a learned merge.
#include "tokenize/encoder.hpp"

#include <array>
#include <cstdint>

#include "fault.hpp"
#include "text/grapheme.hpp"
#include "tokenize/pair_index.hpp"
#include "tokenize/pairs.hpp"

namespace velkari::tokenize {
namespace {

// Below this many ids, recounting after every merge is cheaper than building the pair index.
constexpr std::size_t recount_max_ids = 8;

// Maps clusters to ids. Most clusters of English text are one ASCII byte; a per-call table
// answers those after their first lookup without hashing.
class ClusterIds {
public:
    explicit ClusterIds(const model::UnicodeLookup& unicode_lookup)
        : unicode_lookup_(unicode_lookup) {
        ascii_.fill(unknown);
    }

    TokenId operator()(std::string_view cluster) {
        if (cluster.size() == 1) {
            const auto byte = static_cast<unsigned char>(cluster[0]);
            if (byte < 0x80) {
                if (ascii_[byte] == unknown) ascii_[byte] = find(cluster);
                return static_cast<TokenId>(ascii_[byte]);
            }
        }
        return static_cast<TokenId>(find(cluster));
    }

private:
    static constexpr std::int32_t unknown = -1;

    std::int32_t find(std::string_view cluster) {
        const auto found = unicode_lookup_.find(cluster);
        if (found != unicode_lookup_.end()) return found->second;
        if (oov_ == unknown) {
            const auto oov = unicode_lookup_.find(model::oov_key);
            if (oov == unicode_lookup_.end()) {
                fail("required value was absent: no entry for \"oov\" in unicode_lookup");
            }
            oov_ = oov->second;
        }
        return oov_;
    }

    const model::UnicodeLookup& unicode_lookup_;
    std::array<std::int32_t, 128> ascii_;
    std::int32_t oov_ = unknown;
};

void merge_by_recount(const model::Merges& merges, std::vector<TokenId>& ids) {
    while (ids.size() >= 2) {
        const PairCount best = most_frequent_pair(count_pairs(ids), &merges);
        const auto merged = merges.find(best.pair);
        if (merged == merges.end()) return;
        ids = merge_pair(ids, best.pair, merged->second);
    }
}

void merge_incrementally(const model::Merges& merges, std::vector<TokenId>& ids) {
    PairIndex index;
    index.build(ids, merges);
    while (const std::optional<Candidate> best = index.top()) {
        if (!best->merged_id) break;
        index.merge(*best, *best->merged_id);
    }
    index.copy_sequence(ids);
}

}  // namespace

std::vector<TokenId> encode(const model::Data& model, std::string_view text) {
    std::vector<TokenId> ids;
    ids.reserve(text.size());
    ClusterIds cluster_ids(model.unicode_lookup);
    text::for_each_cluster(text, [&](std::string_view cluster) { ids.push_back(cluster_ids(cluster)); });

    // An empty text gives no ids and a text merged down to one id gives that id: there is no
    // pair left to choose, which ends the merging like a pair that is not learned.
    if (ids.size() <= recount_max_ids) {
        merge_by_recount(model.merges, ids);
    } else {
        merge_incrementally(model.merges, ids);
    }
    ids.shrink_to_fit();
    return ids;
}

}  // namespace velkari::tokenize
