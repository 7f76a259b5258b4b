// The scanning merge loop: build, choose, merge, settle.
#include "tokenize/scan_merge.hpp"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tokenize/pair_order.hpp"

namespace velkari::tokenize {
namespace {

constexpr std::int32_t no_slot = -1;
constexpr std::uint64_t unranked = 0;

// A sequence of n ids holds at most n - 1 pairs at first and each occurrence merged forms at
// most two, so fewer than 3n pairs are ever seen. A short sequence gets a table of 4n entries,
// which never grows; a long one repeats its pairs far more and starts at n entries.
constexpr std::size_t short_table_max_ids = 4096;
constexpr std::size_t table_entries_per_short_id = 4;
constexpr unsigned min_table_bits = 4;
constexpr std::size_t slot_slack = 64;

// The first i >= from with s[i] = left and s[i + 1] = right, or n.
std::size_t find_pair(const TokenId* s, std::size_t n, std::size_t from, TokenId left, TokenId right) {
#if defined(__SSE2__)
    const __m128i lefts = _mm_set1_epi16(static_cast<short>(left));
    const __m128i rights = _mm_set1_epi16(static_cast<short>(right));
    for (; from + 9 <= n; from += 8) {  // 8 places, each with the id after it
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from + 1));
        const __m128i both = _mm_and_si128(_mm_cmpeq_epi16(here, lefts), _mm_cmpeq_epi16(next, rights));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(both));  // two bits per place
        if (mask != 0) return from + static_cast<std::size_t>(std::countr_zero(mask)) / 2;
    }
#endif
    for (; from + 1 < n; ++from) {
        if (s[from] == left && s[from + 1] == right) return from;
    }
    return n;
}

}  // namespace

void ScanMerger::merge(const model::Merges& merges, std::vector<TokenId>& ids) {
    merges_ = &merges;
    build(ids);
    while (true) {
        const std::int32_t slot = choose();
        if (slot == no_slot) break;
        const std::optional<TokenId> merged_id = merged_id_of(slots_[slot].rank - 1);
        if (!merged_id) break;
        merge_all(ids, slot, *merged_id);
    }
}

void ScanMerger::build(std::span<const TokenId> ids) {
    // Room for a pair per two ids up front, about what text holds, so that adding a pair seldom
    // reallocates in the middle of a merge; a thread's merger keeps the room for its next call.
    if (slots_.size() < ids.size() / 2 + slot_slack) grow_slots(ids.size() / 2 + slot_slack);
    slot_count_ = 0;
    dirty_count_ = 0;
    heap_.clear();
    buckets_.assign(ids.size() + 1, no_slot);
    top_bucket_ = 0;

    const std::size_t entries =
        ids.size() <= short_table_max_ids ? table_entries_per_short_id * ids.size() : ids.size();
    unsigned bits = min_table_bits;
    while ((std::size_t{1} << bits) < entries) ++bits;
    start_table(bits);

    for (std::size_t i = 0; i + 1 < ids.size(); ++i) ++slots_[find_or_add(TokenPair{ids[i], ids[i + 1]}.key())].count;
    for (std::int32_t slot = 0; slot < slot_count_; ++slot) bucket_insert(slot);
}

[[gnu::always_inline]] inline std::int32_t ScanMerger::find_or_add(std::uint32_t key) {
    const std::uint64_t wanted = stamp_ << 32 | key;
    std::size_t i = static_cast<std::size_t>((key * fibonacci_multiplier) >> table_shift_);
    while (true) {
        const std::uint64_t entry = stamped_keys_[i];
        if (entry == wanted) return table_slots_[i];
        if (entry >> 32 != stamp_) break;
        i = (i + 1) & table_mask_;
    }
    if (slot_count_ == slot_limit_) grow_slots(2 * slots_.size());
    const std::int32_t slot = slot_count_++;
    slots_[slot] = Slot{unranked, key, 0, 0, no_slot, no_slot, -1, false};
    stamped_keys_[i] = wanted;
    table_slots_[i] = slot;
    if (slot_count_ > table_limit_) grow_table();
    return slot;
}

// Entries of earlier calls (or of the table before it grew) carry older stamps and read as
// empty; after 2^32 stamps they start over on a cleared table.
void ScanMerger::start_table(unsigned bits) {
    const std::size_t table_size = std::size_t{1} << bits;
    if (stamped_keys_.size() < table_size) {
        stamped_keys_.resize(table_size, 0);
        table_slots_.resize(table_size);
    }
    if (++stamp_ > UINT32_MAX) {
        std::fill(stamped_keys_.begin(), stamped_keys_.end(), 0);
        stamp_ = 1;
    }
    table_shift_ = 64 - bits;
    table_mask_ = table_size - 1;
    table_limit_ = static_cast<std::int32_t>(table_size / 2);
}

// Doubles the table, over half full, and enters every pair again.
[[gnu::noinline]] void ScanMerger::grow_table() {
    start_table(65 - table_shift_);
    for (std::int32_t slot = 0; slot < slot_count_; ++slot) {
        const std::uint32_t key = slots_[slot].key;
        std::size_t i = static_cast<std::size_t>((key * fibonacci_multiplier) >> table_shift_);
        while (stamped_keys_[i] >> 32 == stamp_) i = (i + 1) & table_mask_;
        stamped_keys_[i] = stamp_ << 32 | key;
        table_slots_[i] = slot;
    }
}

[[gnu::noinline]] void ScanMerger::grow_slots(std::size_t size) {
    slots_.resize(size);
    dirty_.resize(size);  // a merge marks each pair at most once
    slot_limit_ = static_cast<std::int32_t>(size);
}

// Changes a pair's count by one and marks it for `settle_dirty`.
[[gnu::always_inline]] inline void ScanMerger::add(std::uint32_t key, int change) {
    const std::int32_t slot = find_or_add(key);
    Slot& pair = slots_[slot];
    pair.count += static_cast<std::uint32_t>(change);
    if (pair.dirty) return;
    pair.dirty = true;
    dirty_[dirty_count_++] = slot;
}

// The pair to merge next, or `no_slot` when none is left. Unranked pairs of the greatest count
// are ranked first, so that the heap's top is compared with every pair that could tie it.
std::int32_t ScanMerger::choose() {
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

// Replaces the occurrences of (a, b) left to right without overlap, as `merge_pair` does,
// closing the gaps in place. Around an occurrence, with L the id written before it and R the id
// after it: (L, a), (a, b) and (b, R) lose one, (L, z) and (z, R) gain one. L is read from what
// was written, so that two occurrences in a row give (z, z) as a recount would.
void ScanMerger::merge_all(std::vector<TokenId>& ids, std::int32_t slot, TokenId merged_id) {
    const TokenPair pair = TokenPair::from_key(slots_[slot].key);
    TokenId* s = ids.data();
    const std::size_t n = ids.size();
    std::size_t read = find_pair(s, n, 0, pair.left, pair.right);
    std::size_t write = read;
    std::uint32_t occurrences = 0;
    while (read < n) {
        ++occurrences;
        if (write > 0) {
            add(TokenPair{s[write - 1], pair.left}.key(), -1);
            add(TokenPair{s[write - 1], merged_id}.key(), +1);
        }
        if (read + 2 < n) {
            add(TokenPair{pair.right, s[read + 2]}.key(), -1);
            add(TokenPair{merged_id, s[read + 2]}.key(), +1);
        }
        s[write++] = merged_id;
        read += 2;
        const std::size_t next = find_pair(s, n, read, pair.left, pair.right);
        std::copy(s + read, s + next, s + write);  // forwards: `write` is behind `read`
        write += next - read;
        read = next;
    }
    ids.resize(write);
    slots_[slot].count -= occurrences;
    if (!slots_[slot].dirty) {
        slots_[slot].dirty = true;
        dirty_[dirty_count_++] = slot;
    }
    settle_dirty();
}

// Puts every pair whose count changed at its new place: its bucket while unranked, its heap
// position once ranked; a pair whose count fell to 0 leaves both.
void ScanMerger::settle_dirty() {
    for (std::int32_t k = 0; k < dirty_count_; ++k) {
        const std::int32_t slot = dirty_[k];
        Slot& pair = slots_[slot];
        pair.dirty = false;
        if (pair.count == pair.placed_count) continue;  // lost and gained as many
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
    dirty_count_ = 0;
}

[[gnu::always_inline]] inline void ScanMerger::bucket_insert(std::int32_t slot) {
    Slot& pair = slots_[slot];
    pair.placed_count = pair.count;
    pair.bucket_prev = no_slot;
    pair.bucket_next = buckets_[pair.count];
    if (pair.bucket_next != no_slot) slots_[pair.bucket_next].bucket_prev = slot;
    buckets_[pair.count] = slot;
    top_bucket_ = std::max(top_bucket_, pair.count);
}

[[gnu::always_inline]] inline void ScanMerger::bucket_remove(std::int32_t slot) {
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
[[gnu::always_inline]] inline bool ScanMerger::heap_before(std::int32_t a, std::int32_t b) const {
    return chosen_before(slots_[a].placed_count, slots_[a].rank, slots_[b].placed_count, slots_[b].rank);
}

void ScanMerger::heap_insert(std::int32_t slot) {
    slots_[slot].placed_count = slots_[slot].count;
    slots_[slot].heap_index = static_cast<std::int32_t>(heap_.size());
    heap_.push_back(slot);
    heap_sift_up(heap_.size() - 1);
}

void ScanMerger::heap_remove(std::int32_t slot) {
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

void ScanMerger::heap_sift_up(std::size_t index) {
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

void ScanMerger::heap_sift_down(std::size_t index) {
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
