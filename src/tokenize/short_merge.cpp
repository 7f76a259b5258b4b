// The encoder's merge loop for document-sized sequences: build, choose, merge, settle.
#include "tokenize/short_merge.hpp"

#include <algorithm>
#include <bit>

#include "tokenize/pair_order.hpp"

namespace velkari::tokenize {
namespace {

constexpr std::int32_t no_slot = -1;
constexpr std::int32_t no_position = -1;
constexpr std::int32_t unlinked_position = -2;  // `prev` of a node merged into its left
constexpr std::uint64_t unranked = 0;

// A sequence of n ids holds at most n - 1 pairs at first and each occurrence merged forms at
// most two, so fewer than 3n pairs are ever seen: a table of 4n entries stays under 3/4 full.
constexpr std::size_t table_entries_per_id = 4;
constexpr unsigned min_table_bits = 4;

}  // namespace

void ShortMerger::merge(const model::Merges& merges, std::vector<TokenId>& ids) {
    merges_ = &merges;
    build(ids);
    while (true) {
        const std::int32_t slot = choose();
        if (slot == no_slot) break;
        const std::optional<TokenId> merged_id = merged_id_of(slots_[slot].rank - 1);
        if (!merged_id) break;
        merge_all(slot, *merged_id);
    }
    // Position 0 is never unlinked: a merged token lives at the position of its left part.
    ids.clear();
    for (std::int32_t p = nodes_.empty() ? no_position : 0; p != no_position; p = nodes_[p].next) {
        ids.push_back(nodes_[p].id);
    }
}

void ShortMerger::build(std::span<const TokenId> ids) {
    const auto n = static_cast<std::int32_t>(ids.size());
    slots_.clear();
    heap_.clear();
    dirty_.clear();
    buckets_.assign(ids.size() + 1, no_slot);
    top_bucket_ = 0;

    unsigned bits = min_table_bits;
    while ((std::size_t{1} << bits) < table_entries_per_id * ids.size()) ++bits;
    const std::size_t table_size = std::size_t{1} << bits;
    if (stamped_keys_.size() < table_size) {
        stamped_keys_.resize(table_size, 0);
        table_slots_.resize(table_size);
    }
    // Entries of earlier calls carry older stamps and read as empty; after 2^32 calls the
    // stamps start over on a cleared table.
    if (++stamp_ > UINT32_MAX) {
        std::fill(stamped_keys_.begin(), stamped_keys_.end(), 0);
        stamp_ = 1;
    }
    table_shift_ = 64 - bits;

    nodes_.resize(ids.size());
    for (std::int32_t i = 0; i < n; ++i) {
        nodes_[i] = Node{i - 1, i + 1 < n ? i + 1 : no_position, no_position, no_position, no_slot, ids[i]};
    }
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        const std::int32_t slot = find_or_add(TokenPair{ids[i], ids[i + 1]}.key());
        append_occurrence(slot, i);
        ++slots_[slot].count;
    }
    for (std::int32_t slot = 0; slot < static_cast<std::int32_t>(slots_.size()); ++slot) bucket_insert(slot);
}

[[gnu::always_inline]] inline std::int32_t ShortMerger::find_or_add(std::uint32_t key) {
    const std::uint64_t wanted = stamp_ << 32 | key;
    const std::size_t mask = (std::size_t{1} << (64 - table_shift_)) - 1;
    std::size_t i = static_cast<std::size_t>((key * fibonacci_multiplier) >> table_shift_);
    while (true) {
        const std::uint64_t entry = stamped_keys_[i];
        if (entry == wanted) return table_slots_[i];
        if (entry >> 32 != stamp_) break;
        i = (i + 1) & mask;
    }
    const auto slot = static_cast<std::int32_t>(slots_.size());
    slots_.push_back(Slot{unranked, key, 0, 0, no_position, no_position, no_slot, no_slot, -1, false});
    stamped_keys_[i] = wanted;
    table_slots_[i] = slot;
    return slot;
}

[[gnu::always_inline]] inline void ShortMerger::append_occurrence(std::int32_t slot, std::int32_t position) {
    Slot& pair = slots_[slot];
    Node& node = nodes_[position];
    node.slot = slot;
    node.occurrence_prev = pair.last;
    node.occurrence_next = no_position;
    if (pair.last != no_position) {
        nodes_[pair.last].occurrence_next = position;
    } else {
        pair.first = position;
    }
    pair.last = position;
}

[[gnu::always_inline]] inline void ShortMerger::remove_occurrence(std::int32_t position) {
    Node& node = nodes_[position];
    Slot& pair = slots_[node.slot];
    if (node.occurrence_prev != no_position) {
        nodes_[node.occurrence_prev].occurrence_next = node.occurrence_next;
    } else {
        pair.first = node.occurrence_next;
    }
    if (node.occurrence_next != no_position) {
        nodes_[node.occurrence_next].occurrence_prev = node.occurrence_prev;
    } else {
        pair.last = node.occurrence_prev;
    }
    node.slot = no_slot;
}

[[gnu::always_inline]] inline void ShortMerger::mark(std::int32_t slot) {
    if (slots_[slot].dirty) return;
    slots_[slot].dirty = true;
    dirty_.push_back(slot);
}

// The pair to merge next, or `no_slot` when none is left. Unranked pairs of the greatest count
// are ranked first, so that the heap's top is compared with every pair that could tie it.
std::int32_t ShortMerger::choose() {
    while (true) {
        while (top_bucket_ > 0 && buckets_[top_bucket_] == no_slot) --top_bucket_;
        const std::int32_t top = heap_.empty() ? no_slot : heap_.front();
        const std::uint32_t top_count = top == no_slot ? 0 : slots_[top].placed_count;
        if (top_bucket_ == 0 || top_bucket_ < top_count) return top;
        for (std::int32_t slot = buckets_[top_bucket_]; slot != no_slot;) {
            Slot& pair = slots_[slot];
            const std::int32_t next = pair.bucket_next;
            pair.rank = 1 + pair_rank(TokenPair::from_key(pair.key), *merges_);
            heap_insert(slot);
            slot = next;
        }
        buckets_[top_bucket_] = no_slot;
    }
}

// One occurrence of (a, b) at `position`, b at q: with L before a and R after b, the pairs
// (L, a), (a, b) and (b, R) lose one, q is unlinked, and (L, z) and (z, R) gain one.
[[gnu::always_inline]] inline void ShortMerger::merge_pair_at(std::int32_t position, TokenId merged_id) {
    const std::int32_t q = nodes_[position].next;
    const std::int32_t left = nodes_[position].prev;
    const std::int32_t right = nodes_[q].next;
    if (left != no_position) {
        const std::int32_t lost = nodes_[left].slot;
        remove_occurrence(left);
        --slots_[lost].count;
        mark(lost);
        const std::int32_t formed = find_or_add(TokenPair{nodes_[left].id, merged_id}.key());
        append_occurrence(formed, left);
        ++slots_[formed].count;
        mark(formed);
    }
    const std::int32_t merged = nodes_[position].slot;
    remove_occurrence(position);
    --slots_[merged].count;
    mark(merged);
    if (right != no_position) {
        const std::int32_t lost = nodes_[q].slot;
        remove_occurrence(q);
        --slots_[lost].count;
        mark(lost);
        const std::int32_t formed = find_or_add(TokenPair{merged_id, nodes_[right].id}.key());
        append_occurrence(formed, position);
        ++slots_[formed].count;
        mark(formed);
        nodes_[right].prev = position;
    }
    nodes_[position].id = merged_id;
    nodes_[position].next = right;
    nodes_[q].prev = unlinked_position;
}

void ShortMerger::merge_all(std::int32_t slot, TokenId merged_id) {
    // 1. The occurrences as they stand: pairs formed during this merge wait for the next one, as
    // they do for `merge_pair`.
    snapshot_.clear();
    bool increasing = true;
    for (std::int32_t p = slots_[slot].first; p != no_position; p = nodes_[p].occurrence_next) {
        if (!snapshot_.empty() && p < snapshot_.back()) increasing = false;
        snapshot_.push_back(p);
    }
    // 2. Occurrences of (a, a) overlap, and a merged id equal to a half can form the pair again
    // to the left of the scan: there, only increasing order reproduces the left-to-right scan.
    // Otherwise occurrences are independent and any order gives the same sequence and counts.
    const TokenPair pair = TokenPair::from_key(slots_[slot].key);
    const bool order_matters = pair.left == pair.right || merged_id == pair.left || merged_id == pair.right;
    if (order_matters && !increasing) std::sort(snapshot_.begin(), snapshot_.end());
    // 3. An occurrence that an earlier one consumed (a run of a a a) no longer holds the pair.
    for (const std::int32_t position : snapshot_) {
        if (nodes_[position].slot == slot) merge_pair_at(position, merged_id);
    }
    settle_dirty();
}

// Puts every pair whose count changed at its new place: its bucket while unranked, its heap
// position once ranked; a pair whose count fell to 0 leaves both.
void ShortMerger::settle_dirty() {
    for (const std::int32_t slot : dirty_) {
        Slot& pair = slots_[slot];
        pair.dirty = false;
        if (pair.rank == unranked) {
            if (pair.placed_count != 0) bucket_remove(slot);
            if (pair.count != 0) bucket_insert(slot);
            pair.placed_count = pair.count;
        } else if (pair.heap_index < 0) {
            if (pair.count != 0) heap_insert(slot);
        } else if (pair.count == 0) {
            heap_remove(slot);
        } else {
            const std::uint32_t before = pair.placed_count;
            pair.placed_count = pair.count;
            const auto index = static_cast<std::size_t>(pair.heap_index);
            if (pair.count > before) {
                heap_sift_up(index);
            } else {
                heap_sift_down(index);
            }
        }
    }
    dirty_.clear();
}

[[gnu::always_inline]] inline void ShortMerger::bucket_insert(std::int32_t slot) {
    Slot& pair = slots_[slot];
    pair.placed_count = pair.count;
    pair.bucket_prev = no_slot;
    pair.bucket_next = buckets_[pair.count];
    if (pair.bucket_next != no_slot) slots_[pair.bucket_next].bucket_prev = slot;
    buckets_[pair.count] = slot;
    top_bucket_ = std::max(top_bucket_, pair.count);
}

[[gnu::always_inline]] inline void ShortMerger::bucket_remove(std::int32_t slot) {
    const Slot& pair = slots_[slot];
    if (pair.bucket_prev != no_slot) {
        slots_[pair.bucket_prev].bucket_next = pair.bucket_next;
    } else {
        buckets_[pair.placed_count] = pair.bucket_next;
    }
    if (pair.bucket_next != no_slot) slots_[pair.bucket_next].bucket_prev = pair.bucket_prev;
}

// The heap orders ranked pairs by the counts they were placed with, so that a pair whose count
// changed in the current merge cannot disturb the order before its own turn to settle.
[[gnu::always_inline]] inline bool ShortMerger::heap_before(std::int32_t a, std::int32_t b) const {
    return chosen_before(slots_[a].placed_count, slots_[a].rank, slots_[b].placed_count, slots_[b].rank);
}

void ShortMerger::heap_insert(std::int32_t slot) {
    slots_[slot].placed_count = slots_[slot].count;
    slots_[slot].heap_index = static_cast<std::int32_t>(heap_.size());
    heap_.push_back(slot);
    heap_sift_up(heap_.size() - 1);
}

void ShortMerger::heap_remove(std::int32_t slot) {
    const auto index = static_cast<std::size_t>(slots_[slot].heap_index);
    slots_[slot].heap_index = -1;
    slots_[slot].placed_count = 0;
    const std::int32_t moved = heap_.back();
    heap_.pop_back();
    if (index == heap_.size()) return;
    heap_[index] = moved;
    slots_[moved].heap_index = static_cast<std::int32_t>(index);
    heap_sift_up(index);
    heap_sift_down(static_cast<std::size_t>(slots_[moved].heap_index));
}

void ShortMerger::heap_sift_up(std::size_t index) {
    const std::int32_t slot = heap_[index];
    while (index > 0) {
        const std::size_t parent = (index - 1) / 2;
        if (!heap_before(slot, heap_[parent])) break;
        heap_[index] = heap_[parent];
        slots_[heap_[index]].heap_index = static_cast<std::int32_t>(index);
        index = parent;
    }
    heap_[index] = slot;
    slots_[slot].heap_index = static_cast<std::int32_t>(index);
}

void ShortMerger::heap_sift_down(std::size_t index) {
    const std::int32_t slot = heap_[index];
    const std::size_t size = heap_.size();
    while (true) {
        std::size_t child = 2 * index + 1;
        if (child >= size) break;
        if (child + 1 < size && heap_before(heap_[child + 1], heap_[child])) ++child;
        if (!heap_before(heap_[child], slot)) break;
        heap_[index] = heap_[child];
        slots_[heap_[index]].heap_index = static_cast<std::int32_t>(index);
        index = child;
    }
    heap_[index] = slot;
    slots_[slot].heap_index = static_cast<std::int32_t>(index);
}

}  // namespace velkari::tokenize
