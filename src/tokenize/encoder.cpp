// The encoder: clusters to ids, then merging while the pair chosen next is a learned merge.
#include "tokenize/encoder.hpp"

#include <cstdint>

#include "fault.hpp"
#include "tokenize/cluster_id_cache.hpp"
#include "tokenize/pair_index.hpp"
#include "tokenize/scan_merge.hpp"

namespace velkari::tokenize {
namespace {


// The id of "oov", which stands for every cluster without an entry; looked up once per call, at
// the first such cluster, so that a model without it fails only when it is needed.
class OovId {
public:
    explicit OovId(const model::UnicodeLookup& unicode_lookup) : unicode_lookup_(unicode_lookup) {}
    TokenId operator()() {
        if (id_ < 0) {
            const auto oov = unicode_lookup_.find(model::oov_key);
            if (oov == unicode_lookup_.end()) fail(oov_missing_message);
            id_ = oov->second;
        }
        return static_cast<TokenId>(id_);
    }

private:
    const model::UnicodeLookup& unicode_lookup_;
    std::int32_t id_ = -1;
};

// The merge loop built for documents scans the whole sequence once per merge: cheaper than
// keeping lists of positions while the sequence is short, and, measured on English text with a
// model of 2,640 tokens, up to about a million ids (2 MB, within the cache) as long as the
// sequence times the model's merges stays under 2^32, which bounds the scanning by the number of
// merges that can apply. Beyond that the index built for whole training chunks takes over.
constexpr std::size_t short_max_ids = 2048;
constexpr std::size_t scanned_max_ids = std::size_t{1} << 20;
constexpr std::uint64_t scanned_max_work = std::uint64_t{1} << 32;

bool merge_by_scanning(std::size_t ids, std::size_t merges) {
    return ids <= short_max_ids || (ids <= scanned_max_ids && std::uint64_t{ids} * merges <= scanned_max_work);
}

// Up to this many ids, the thread keeps its merger or index, whose buffers (a few megabytes at
// most) serve call after call, which spares those calls most of their allocations. Longer inputs
// get their own, freed when the call ends.
constexpr std::size_t reused_max_ids = std::size_t{1} << 16;

void merge(const model::Merges& merges, std::vector<TokenId>& ids) {
    if (merge_by_scanning(ids.size(), merges.size())) {
        thread_local ScanMerger reused;
        ScanMerger own;
        (ids.size() <= reused_max_ids ? reused : own).merge(merges, ids);
        return;
    }
    thread_local PairIndex reused;
    PairIndex own;
    PairIndex& index = ids.size() <= reused_max_ids ? reused : own;
    index.build(ids, merges, PairIndex::Positions::learned_only);
    // The index holds the sequence now; the result is written afresh at its own size.
    std::vector<TokenId>().swap(ids);
    while (const std::optional<Candidate> best = index.top()) {
        if (!best->merged_id) break;
        index.merge(*best, *best->merged_id);
    }
    index.copy_sequence(ids);
}

// Out of line on purpose: inlined, the compiler recomputes the address of a thread's variable
// (a call into the dynamic linker) at every use in the cluster loop instead of keeping it.
[[gnu::noinline]] ClusterIdCache& thread_cluster_id_cache() {
    thread_local ClusterIdCache cluster_id_cache;
    return cluster_id_cache;
}

}  // namespace

std::vector<TokenId> encode(const model::Data& model, std::string_view text) {
    // The ids of clusters are remembered from call to call of the thread while the model's map
    // stays the same: a document then rarely meets a cluster that needs the map.
    ClusterIdCache& cluster_id_cache = thread_cluster_id_cache();
    cluster_id_cache.remember_for(model.unicode_lookup);
    const auto look_up = [&](std::string_view cluster) -> std::int32_t {
        const auto found = model.unicode_lookup.find(cluster);
        return found == model.unicode_lookup.end() ? ClusterIdCache::absent : found->second;
    };
    OovId oov_id(model.unicode_lookup);
    // A cluster takes at least one byte, so the text's length bounds the number of ids.
    std::vector<TokenId> ids(text.size());
    TokenId* out = ids.data();
    cluster_id_cache.map_text(text, look_up, [&](std::int32_t id) {
        *out++ = id != ClusterIdCache::absent ? static_cast<TokenId>(id) : oov_id();
    });
    ids.resize(static_cast<std::size_t>(out - ids.data()));

    // An empty text gives no ids and a text merged down to one id gives that id: there is no
    // pair left to choose, which ends the merging like a pair that is not learned.
    merge(model.merges, ids);
    return ids;
}

}  // namespace velkari::tokenize
