// The rank-order merge loop: the merge table, the linked sequence, and the two queues.
#include "tokenize/ranked_merge.hpp"

#include <algorithm>
#include <bit>

namespace velkari::tokenize {
namespace {

// The table is at most half full, so a probe ends after a read or two.
constexpr unsigned min_table_bits = 4;

}  // namespace

MergeTable::MergeTable(const model::Merges& merges) {
    unsigned bits = min_table_bits;
    while ((std::size_t{1} << bits) < 2 * merges.size()) ++bits;
    entries_.assign(std::size_t{1} << bits, empty);
    shift_ = 64 - bits;
    mask_ = entries_.size() - 1;
    // 1. The distinct merged ids in increasing order: a merged id's rank is its place there.
    for (const auto& [pair, merged_id] : merges) {
        monotone_ = monotone_ && merged_id > pair.left && merged_id > pair.right;
        merged_ids_.push_back(merged_id);
    }
    std::sort(merged_ids_.begin(), merged_ids_.end());
    merged_ids_.erase(std::unique(merged_ids_.begin(), merged_ids_.end()), merged_ids_.end());
    one_pair_per_merged_id_ = merged_ids_.size() == merges.size();
    const auto rank_of = [&](TokenId merged_id) {
        return static_cast<std::uint64_t>(std::lower_bound(merged_ids_.begin(), merged_ids_.end(), merged_id) -
                                          merged_ids_.begin());
    };
    // 2. The entries.
    for (const auto& [pair, merged_id] : merges) {
        const std::uint32_t key = pair.key();
        std::size_t i = (key * fibonacci_multiplier) >> shift_;
        while (entries_[i] != empty) i = (i + 1) & mask_;
        entries_[i] = std::uint64_t{key} << 16 | rank_of(merged_id);
    }
}

void RankedMerger::merge(const MergeTable& table, std::vector<TokenId>& ids) {
    if (ids.size() < 2) return;
    table_ = &table;
    link(ids);
    if (table.monotone()) {
        run_buckets();
    } else {
        run_heap();
    }
    copy_sequence(ids);
}

void RankedMerger::link(const std::vector<TokenId>& ids) {
    const auto n = static_cast<std::int32_t>(ids.size());
    nodes_.resize(ids.size());
    for (std::int32_t i = 0; i < n; ++i) nodes_[i] = {i - 1, i + 1 < n ? i + 1 : none, ids[i]};
}

// Position 0 is never merged away: a merge keeps its left position.
void RankedMerger::copy_sequence(std::vector<TokenId>& ids) const {
    std::size_t size = 0;
    for (std::int32_t p = 0; p != none; p = nodes_[p].next) ids[size++] = nodes_[p].id;
    ids.resize(size);
}

std::uint32_t RankedMerger::key_at(std::int32_t position) const noexcept {
    return TokenPair{nodes_[position].id, nodes_[nodes_[position].next].id}.key();
}

bool RankedMerger::current(const Entry& entry) const noexcept {
    return nodes_[entry.position].next >= 0 && key_at(entry.position) == entry.key;
}

void RankedMerger::queue_pair(std::int32_t position) {
    if (position < 0 || nodes_[position].next < 0) return;
    const std::uint32_t key = key_at(position);
    const std::int32_t rank = table_->find(key);
    if (rank == MergeTable::absent) return;
    if (use_heap_) {
        heap_.push_back({rank, {position, key}});
        std::push_heap(heap_.begin(), heap_.end(), later);
    } else {
        bucket_push(rank, {position, key});
    }
}

// The pair at `position` becomes `merged_id` at `position`; its right half leaves the list. The
// two pairs this forms are queued; the pairs the halves had with their neighbours go stale.
void RankedMerger::merge_at(std::int32_t position, TokenId merged_id) {
    Node& node = nodes_[position];
    const std::int32_t right = node.next;
    const std::int32_t after = nodes_[right].next;
    node.id = merged_id;
    node.next = after;
    if (after >= 0) nodes_[after].prev = position;
    nodes_[right].next = removed;
    queue_pair(node.prev);
    queue_pair(position);
}

// One pass over `batch_`, every queued entry of `merged_id`: the leftmost current pair decides
// which pair is merged, and each of its occurrences that is current when the pass starts is
// merged left to right. An occurrence is either merged away by the one before it (a run of
// (x, x)) or untouched by it, so checking it again when its turn comes is enough. Entries of
// other pairs with the same merged id go to `kept_`, for the next pass.
void RankedMerger::merge_batch(TokenId merged_id) {
    kept_.clear();
    std::erase_if(batch_, [&](const Entry& entry) { return !current(entry); });
    if (batch_.empty()) return;
    // A pair formed twice at one place (possible when a merged id can equal one of its halves)
    // is one occurrence.
    std::sort(batch_.begin(), batch_.end(), [](const Entry& a, const Entry& b) { return a.position < b.position; });
    batch_.erase(std::unique(batch_.begin(), batch_.end(),
                             [](const Entry& a, const Entry& b) { return a.position == b.position; }),
                 batch_.end());
    const std::uint32_t chosen = batch_.front().key;
    for (const Entry& entry : batch_) {
        if (entry.key != chosen) {
            kept_.push_back(entry);
        } else if (current(entry)) {
            merge_at(entry.position, merged_id);
        }
    }
}

// --- Buckets, for monotone models ----------------------------------------------------------

void RankedMerger::run_buckets() {
    use_heap_ = false;
    if (buckets_.size() < table_->ranks()) buckets_.resize(table_->ranks(), Bucket{0, none});
    if (++stamp_ == 0) {  // start over on cleared stamps
        for (Bucket& bucket : buckets_) bucket.stamp = 0;
        stamp_ = 1;
    }
    if (!bits_clear_) {  // an earlier call ended early (out of memory)
        bucket_bits_.fill(0);
        bucket_summary_.fill(0);
    }
    bits_clear_ = false;
    blocks_.clear();
    const auto n = static_cast<std::int32_t>(nodes_.size());
    // The first pairs' lookups do not depend on each other: done in one loop of their own, the
    // processor overlaps them.
    ranks_.resize(nodes_.size());
    for (std::int32_t p = 0; p + 1 < n; ++p) ranks_[p] = table_->find(key_at(p));
    for (std::int32_t p = 0; p + 1 < n; ++p) {
        if (ranks_[p] != MergeTable::absent) bucket_push(ranks_[p], {p, key_at(p)});
    }

    const bool one_pair = table_->one_pair_per_merged_id();
    for (std::int32_t rank = next_bucket(0); rank != none; rank = next_bucket(rank)) {
        const TokenId merged_id = table_->merged_id(rank);
        std::int32_t index = take_bucket(rank);
        const TokenPair pair = TokenPair::from_key(blocks_[index].entries[0].key);
        // Every entry of the bucket then holds the one pair of this merged id, and a merge forms
        // only pairs of later buckets. Distinct halves occur apart from each other, in any order.
        // A run of one id merges left to right from its start, in one walk; the entries inside
        // the run are skipped wherever they come, so that no sorting is needed.
        if (one_pair) {
            const bool run = pair.left == pair.right;
            while (index != none) {
                const Block block = blocks_[index];  // a copy: merging grows the pool
                if (block.next != none) __builtin_prefetch(&blocks_[block.next]);
                for (std::int32_t i = 0; i < block.count; ++i) __builtin_prefetch(&nodes_[block.entries[i].position]);
                for (std::int32_t i = 0; i < block.count; ++i) {
                    const Entry& entry = block.entries[i];
                    if (!current(entry)) continue;
                    if (!run) {
                        merge_at(entry.position, merged_id);
                        continue;
                    }
                    const std::int32_t before = nodes_[entry.position].prev;
                    if (before != none && nodes_[before].id == pair.left) continue;  // inside a run
                    for (std::int32_t p = entry.position; p != none && nodes_[p].next >= 0 &&
                                                          key_at(p) == entry.key;
                         p = nodes_[p].next) {
                        merge_at(p, merged_id);
                    }
                }
                index = block.next;
            }
            continue;
        }
        batch_.clear();
        for (; index != none; index = blocks_[index].next) {
            const Block& block = blocks_[index];
            batch_.insert(batch_.end(), block.entries, block.entries + block.count);
        }
        merge_batch(merged_id);
        for (const Entry& entry : kept_) bucket_push(rank, entry);
    }
    bits_clear_ = true;
}

void RankedMerger::bucket_push(std::int32_t rank, Entry entry) {
    Bucket& bucket = buckets_[static_cast<std::size_t>(rank)];
    if (bucket.stamp != stamp_) bucket = {stamp_, none};
    if (bucket.head == none) {
        const auto r = static_cast<std::uint32_t>(rank);
        bucket_bits_[r >> 6] |= std::uint64_t{1} << (r & 63);
        bucket_summary_[r >> 12] |= std::uint64_t{1} << (r >> 6 & 63);
    }
    if (bucket.head == none || blocks_[bucket.head].count == block_entries) {
        blocks_.emplace_back();
        blocks_.back().next = bucket.head;
        blocks_.back().count = 0;
        bucket.head = static_cast<std::int32_t>(blocks_.size() - 1);
    }
    Block& block = blocks_[bucket.head];
    block.entries[block.count++] = entry;
}

// The first non-empty bucket at or after `from`, or `none`.
std::int32_t RankedMerger::next_bucket(std::int32_t rank) const noexcept {
    const auto from = static_cast<std::uint32_t>(rank);
    std::uint32_t word = from >> 6;
    const std::uint64_t here = bucket_bits_[word] & (~std::uint64_t{0} << (from & 63));
    if (here != 0) return static_cast<std::int32_t>(word << 6 | static_cast<unsigned>(std::countr_zero(here)));
    if (++word >= bucket_bits_.size()) return none;
    std::uint32_t group = word >> 6;
    std::uint64_t summary = bucket_summary_[group] & (~std::uint64_t{0} << (word & 63));
    while (summary == 0) {
        if (++group >= bucket_summary_.size()) return none;
        summary = bucket_summary_[group];
    }
    word = group << 6 | static_cast<unsigned>(std::countr_zero(summary));
    return static_cast<std::int32_t>(word << 6 | static_cast<unsigned>(std::countr_zero(bucket_bits_[word])));
}

// Empties the bucket and returns its newest block.
std::int32_t RankedMerger::take_bucket(std::int32_t rank) {
    Bucket& bucket = buckets_[static_cast<std::size_t>(rank)];
    const std::int32_t head = bucket.head;
    bucket.head = none;
    const auto r = static_cast<std::uint32_t>(rank);
    std::uint64_t& word = bucket_bits_[r >> 6];
    word &= ~(std::uint64_t{1} << (r & 63));
    if (word == 0) bucket_summary_[r >> 12] &= ~(std::uint64_t{1} << (r >> 6 & 63));
    return head;
}

// --- The heap, for any other model ----------------------------------------------------------

// Every current learned pair has an entry in the heap, so its top current entry is the smallest
// merged id at its leftmost place. A pass takes every entry of that merged id first: the pairs
// that its merges form, whatever their merged id, wait for a later pass, as in the definition.
void RankedMerger::run_heap() {
    use_heap_ = true;
    heap_.clear();
    const auto n = static_cast<std::int32_t>(nodes_.size());
    for (std::int32_t p = 0; p + 1 < n; ++p) queue_pair(p);
    while (!heap_.empty()) {
        const std::int32_t rank = heap_.front().rank;
        batch_.clear();
        while (!heap_.empty() && heap_.front().rank == rank) {
            batch_.push_back(heap_.front().entry);
            std::pop_heap(heap_.begin(), heap_.end(), later);
            heap_.pop_back();
        }
        merge_batch(table_->merged_id(rank));
        for (const Entry& entry : kept_) {
            heap_.push_back({rank, entry});
            std::push_heap(heap_.begin(), heap_.end(), later);
        }
    }
}

}  // namespace velkari::tokenize
