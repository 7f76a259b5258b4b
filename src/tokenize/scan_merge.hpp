// The encoder's merge loop for documents (a paragraph, a page, a chat turn) and texts up to about
// a megabyte: the ids stay an array that each merge scans, with flat pair tables.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/data.hpp"
#include "tokenize/big_buffer.hpp"
#include "types.hpp"

namespace velkari::tokenize {

// Merges `ids` in place while the chosen pair (the greatest count, ties as pair_order.hpp says)
// is a learned merge: the same result as recounting after every merge.
//
// What makes it cheaper than the index built for whole training chunks:
// - the sequence stays a plain array. A merge finds the pair's occurrences with a vector scan and
//   closes the gaps as it goes, left to right like `merge_pair`; no links, no lists of positions
//   to build at the start or to keep up to date;
// - pair counts are kept exact in a flat table, updated around each occurrence as it is merged;
// - a pair is ranked (looked up in `merges`) only when its count reaches the greatest count of
//   the sequence: until then it waits in a bucket indexed by its count. Ranked pairs live in a
//   heap that is updated in place, so nothing is pushed twice or popped stale;
// - the pair table is stamped with a call number instead of being cleared, and every buffer
//   keeps its room for the next call of the thread.
// A merge scans the whole sequence, so this pays while the sequence is short, or stays in cache
// and the model has few enough merges; the encoder decides.
class ScanMerger {
public:
    void merge(const model::Merges& merges, std::vector<TokenId>& ids);

private:
    struct Slot {
        std::uint64_t rank;  // 0 until ranked, then 1 + its `PairRank`
        std::uint32_t key;
        std::uint32_t count;
        std::uint32_t placed_count;  // the count under which it sits in a bucket or the heap
        std::int32_t bucket_prev;    // while unranked and counted
        std::int32_t bucket_next;
        std::int32_t heap_index;  // while ranked and counted; -1 otherwise
        bool dirty;
    };

    void build(std::span<const TokenId> ids);
    std::int32_t find_or_add(std::uint32_t key);
    void start_table(unsigned bits);
    void grow_table();
    void grow_slots(std::size_t size);
    void add(std::uint32_t key, int change);
    std::int32_t choose();
    void merge_all(std::vector<TokenId>& ids, std::int32_t slot, TokenId merged_id);
    void settle_dirty();

    void bucket_insert(std::int32_t slot);
    void bucket_remove(std::int32_t slot);
    bool heap_before(std::int32_t a, std::int32_t b) const;
    void heap_insert(std::int32_t slot);
    void heap_remove(std::int32_t slot);
    void heap_sift_up(std::size_t index);
    void heap_sift_down(std::size_t index);

    const model::Merges* merges_ = nullptr;
    // Buffers that a long text makes large are not zeroed when they grow (every element is
    // written before it is read) and sit on huge pages: a fresh call on a megabyte of text then
    // costs little more in memory set-up than one on a buffer kept from an earlier call.
    BigBuffer<Slot> slots_;  // the first `slot_count_` are this call's pairs
    std::int32_t slot_count_ = 0;
    std::int32_t slot_limit_ = 0;  // the size of `slots_` and `dirty_`
    // Open addressing: `stamped_keys_[i]` is `stamp_ << 32 | key` for entries of this call.
    BigBuffer<std::uint64_t> stamped_keys_;
    BigBuffer<std::int32_t> table_slots_;
    std::uint64_t stamp_ = 0;
    unsigned table_shift_ = 0;
    std::size_t table_mask_ = 0;
    std::int32_t table_limit_ = 0;  // the table doubles when it holds more pairs than this
    std::vector<std::int32_t> buckets_;  // by count: the first unranked slot, or -1
    std::uint32_t top_bucket_ = 0;       // no unranked slot has a greater count
    std::vector<std::int32_t> heap_;
    BigBuffer<std::int32_t> dirty_;  // the first `dirty_count_` changed in the current merge
    std::int32_t dirty_count_ = 0;
};

}  // namespace velkari::tokenize
