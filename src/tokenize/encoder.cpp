// The encoder: clusters to ids, then merging while the pair chosen next is a learned merge.
#include "tokenize/encoder.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "fault.hpp"
#include "text/grapheme.hpp"
#include "tokenize/pair_index.hpp"
#include "tokenize/short_merge.hpp"

namespace velkari::tokenize {
namespace {

// Maps clusters to ids, remembering the answers of this call: most clusters of a text are a few
// bytes long and repeat, so most of them are answered without hashing with the model's keyed
// hash. Single ASCII bytes have a table of their own; other clusters of up to 8 bytes go through a
// small direct-mapped cache keyed by their bytes.
class ClusterIds {
public:
    explicit ClusterIds(const model::UnicodeLookup& unicode_lookup)
        : unicode_lookup_(unicode_lookup) {
        ascii_.fill(unknown);
        for (CacheEntry& entry : cache_) entry.length = 0;
    }

    TokenId operator()(std::string_view cluster) {
        const std::size_t length = cluster.size();
        if (length == 1) {
            const auto byte = static_cast<unsigned char>(cluster[0]);
            if (byte < 0x80) {
                if (ascii_[byte] == unknown) ascii_[byte] = find(cluster);
                return static_cast<TokenId>(ascii_[byte]);
            }
        }
        if (length > sizeof(std::uint64_t)) return static_cast<TokenId>(find(cluster));
        std::uint64_t bytes = 0;
        std::memcpy(&bytes, cluster.data(), length);
        CacheEntry& entry = cache_[((bytes + length) * 0x9E3779B97F4A7C15ull) >> (64 - cache_bits)];
        if (entry.length != length || entry.bytes != bytes) {
            entry = {bytes, static_cast<std::uint32_t>(length), find(cluster)};
        }
        return static_cast<TokenId>(entry.id);
    }

private:
    static constexpr std::int32_t unknown = -1;
    static constexpr unsigned cache_bits = 8;

    struct CacheEntry {
        std::uint64_t bytes;
        std::uint32_t length;  // 0: empty
        std::int32_t id;
    };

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
    std::array<CacheEntry, std::size_t{1} << cache_bits> cache_;
    std::int32_t oov_ = unknown;
};

// Up to this many ids, the merge loop built for documents is the faster one; longer inputs get
// the index built for whole training chunks, with its own buffers, freed when the call ends.
constexpr std::size_t short_max_ids = std::size_t{1} << 16;

void merge_long(const model::Merges& merges, std::vector<TokenId>& ids) {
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
    if (ids.size() <= short_max_ids) {
        thread_local ShortMerger merger;
        merger.merge(model.merges, ids);
    } else {
        merge_long(model.merges, ids);
    }
    return ids;
}

}  // namespace velkari::tokenize
