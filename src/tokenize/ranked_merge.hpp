// The rank-order merge loop: merges in the order the model learned them (the smallest merged id
// first), over a sequence of ids.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "model/data.hpp"
#include "tokenize/big_buffer.hpp"
#include "types.hpp"

namespace velkari::tokenize {

// `merges` as one open-addressed table of 8-byte entries (pair key << 16 | rank): a lookup is a
// multiply and, nearly always, one read, where the map costs a node hop. A pair's rank is the
// place of its merged id among the model's distinct merged ids, in increasing order, so that
// tables indexed by rank are as small as the model. Built once per model and read by any
// number of threads.
class MergeTable {
public:
    static constexpr std::int32_t absent = -1;

    explicit MergeTable(const model::Merges& merges);

    // The rank of `key` (a `TokenPair::key()`), or `absent`.
    std::int32_t find(std::uint32_t key) const noexcept {
        for (std::size_t i = (key * fibonacci_multiplier) >> shift_;; i = (i + 1) & mask_) {
            const std::uint64_t entry = entries_[i];
            if (entry >> 16 == key) return static_cast<std::int32_t>(entry & 0xFFFF);
            if (entry == empty) return absent;
        }
    }

    // Whether every merged id exceeds both of its halves, as in a trained model (a new cluster
    // takes the next free id): then a merge only ever forms pairs that come later in rank order.
    bool monotone() const noexcept { return monotone_; }
    // Whether no two pairs share a merged id, as in a trained model.
    bool one_pair_per_merged_id() const noexcept { return one_pair_per_merged_id_; }

    std::size_t ranks() const noexcept { return merged_ids_.size(); }
    TokenId merged_id(std::int32_t rank) const noexcept { return merged_ids_[static_cast<std::size_t>(rank)]; }

private:
    // No entry has all of its top 16 bits set: a key takes 32 bits above the 16 of the id.
    static constexpr std::uint64_t empty = ~std::uint64_t{0};

    std::vector<std::uint64_t> entries_;
    std::vector<TokenId> merged_ids_;  // by rank
    unsigned shift_ = 0;
    std::size_t mask_ = 0;
    bool monotone_ = true;
    bool one_pair_per_merged_id_ = true;
};

// Merges `ids` in place: while some adjacent pair is a learned merge, take the smallest merged id
// m among them and the leftmost pair with merged id m, and rewrite every occurrence of that pair,
// left to right without overlap (as `merge_pair` does), into m. The result is the same as that
// definition carried out by rescanning, at a cost that grows with the number of merges applied.
//
// The sequence is a linked list over positions; every adjacent learned pair formed is queued
// under the rank of its merged id, as (position, pair) that may go stale and is checked when it
// comes out. A monotone model (see MergeTable) never forms a pair that ranks before the one being
// merged, so the queue is one bucket per rank, visited in increasing order. Any other model gets
// a heap ordered by (rank, position), which also serves pairs that a merge forms with a merged
// id at or below its own. Pairs that share a merged id (never in a trained model) take one pass
// each over the entries of that id.
class RankedMerger {
public:
    void merge(const MergeTable& table, std::vector<TokenId>& ids);

private:
    static constexpr std::int32_t none = -1;
    static constexpr std::int32_t removed = -2;  // `next` of a position merged into its left

    // An adjacent pair as it was when formed: still current while the position holds `key`.
    struct Entry {
        std::int32_t position;
        std::uint32_t key;
    };
    struct Node {
        std::int32_t prev;
        std::int32_t next;  // `none` at the end, `removed` once merged away
        TokenId id;
    };
    // A bucket's entries sit in blocks of one cache line, the newest block first: walking a
    // bucket reads whole lines and follows one link per block, not one per entry.
    static constexpr std::int32_t block_entries = 7;
    struct alignas(64) Block {
        std::int32_t next;  // the bucket's older block, or `none`
        std::int32_t count;
        Entry entries[block_entries];
    };
    struct Bucket {
        std::uint32_t stamp;  // the bucket is empty unless it equals the call's stamp
        std::int32_t head;    // its newest block
    };
    struct Ranked {
        std::int32_t rank;
        Entry entry;
    };

    void link(const std::vector<TokenId>& ids);
    void copy_sequence(std::vector<TokenId>& ids) const;
    std::uint32_t key_at(std::int32_t position) const noexcept;
    bool current(const Entry& entry) const noexcept;
    void queue_pair(std::int32_t position);
    void merge_at(std::int32_t position, TokenId merged_id);
    void merge_batch(TokenId merged_id);

    void run_buckets();
    void bucket_push(std::int32_t rank, Entry entry);
    std::int32_t next_bucket(std::int32_t from) const noexcept;
    std::int32_t take_bucket(std::int32_t rank);

    void run_heap();
    static bool later(const Ranked& a, const Ranked& b) noexcept {
        return a.rank != b.rank ? a.rank > b.rank : a.entry.position > b.entry.position;
    }

    const MergeTable* table_ = nullptr;
    bool use_heap_ = false;
    BigBuffer<Node> nodes_;
    BigBuffer<std::int32_t> ranks_;  // of the first pairs
    // The entries of the rank being merged, and those kept back for a later pass of it.
    std::vector<Entry> batch_;
    std::vector<Entry> kept_;

    // Buckets: blocks in one pool, linked per rank; two levels of bits mark the non-empty
    // buckets, so the next one is found in a few word reads.
    BigBuffer<Block> blocks_;
    std::vector<Bucket> buckets_;
    std::uint32_t stamp_ = 0;
    std::array<std::uint64_t, token_id_limit / 64> bucket_bits_{};
    std::array<std::uint64_t, token_id_limit / 64 / 64> bucket_summary_{};
    bool bits_clear_ = true;

    std::vector<Ranked> heap_;
};

}  // namespace velkari::tokenize
