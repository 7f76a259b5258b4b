// The incremental pair machinery: build, choose, set aside, merge.
#include "tokenize/pair_index.hpp"

#include <algorithm>
#include <limits>

#include "fault.hpp"

namespace velkari::tokenize {
namespace {

constexpr std::uint32_t pair_key(TokenId left, TokenId right) noexcept {
    return static_cast<std::uint32_t>(left) << 16 | right;
}

// Positions are int32: room for any text a process can hold as one Python string in practice,
// at half the memory of 64-bit positions.
constexpr std::size_t max_sequence_length = std::numeric_limits<std::int32_t>::max();

constexpr unsigned min_table_bits = 4;

}  // namespace

void PairIndex::build(std::span<const TokenId> sequence, const model::Merges& merges) {
    if (sequence.size() >= max_sequence_length) fail("sequence too long for the pair index");
    merges_ = &merges;
    const auto n = static_cast<std::int32_t>(sequence.size());
    length_ = sequence.size();

    ids_.assign(sequence.begin(), sequence.end());
    prev_.resize(n);
    next_.resize(n);
    pair_slot_.resize(n);
    for (std::int32_t i = 0; i < n; ++i) {
        prev_[i] = i - 1;
        next_[i] = i + 1;
    }
    if (n > 0) next_[n - 1] = no_position;

    // A table at most half full for the pairs of the sequence, assuming few repeat; it grows when
    // merges form many new pairs.
    unsigned bits = min_table_bits;
    while ((std::size_t{1} << bits) < 2 * sequence.size() && bits < 22) ++bits;
    table_.assign(std::size_t{1} << bits, TableEntry{0, no_slot});
    table_shift_ = 64 - bits;
    slots_.clear();
    formed_.clear();
    heap_.clear();
    set_aside_.clear();
    dirty_.clear();

    // 1. Count every adjacent pair.
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        const std::int32_t slot = find_or_add(pair_key(ids_[i], ids_[i + 1]));
        ++slots_[slot].count;
        pair_slot_[i] = slot;
    }
    if (n > 0) pair_slot_[n - 1] = no_slot;

    // 2. Record the positions of each pair in one array, grouped by pair, increasing in each group.
    first_positions_.resize(n > 0 ? n - 1 : 0);
    std::int32_t offset = 0;
    for (Slot& slot : slots_) {
        slot.first_begin = offset;
        slot.first_end = offset;
        offset += static_cast<std::int32_t>(slot.count);
    }
    for (std::int32_t i = 0; i + 1 < n; ++i) first_positions_[slots_[pair_slot_[i]].first_end++] = i;

    // 3. One heap entry per pair.
    heap_.reserve(slots_.size());
    for (std::int32_t slot = 0; slot < static_cast<std::int32_t>(slots_.size()); ++slot) {
        heap_.push_back({slots_[slot].count, slot, slots_[slot].rank});
    }
    std::make_heap(heap_.begin(), heap_.end(), [](const HeapEntry& a, const HeapEntry& b) {
        return chosen_before(b.count, b.rank, a.count, a.rank);
    });
}

std::int32_t PairIndex::find_or_add(std::uint32_t key) {
    const std::size_t mask = table_.size() - 1;
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> table_shift_);
    while (true) {
        TableEntry& entry = table_[i];
        if (entry.slot == no_slot) break;
        if (entry.key == key) return entry.slot;
        i = (i + 1) & mask;
    }
    const auto slot = static_cast<std::int32_t>(slots_.size());
    const TokenPair pair = TokenPair::from_key(key);
    slots_.push_back(Slot{pair_rank(pair, *merges_), 0, 0, 0, -1, false, false});
    table_[i] = {key, slot};
    if (slots_.size() * 2 > table_.size()) grow_table();
    return slot;
}

void PairIndex::grow_table() {
    std::vector<TableEntry> old = std::move(table_);
    table_.assign(old.size() * 2, TableEntry{0, no_slot});
    --table_shift_;
    const std::size_t mask = table_.size() - 1;
    for (const TableEntry& entry : old) {
        if (entry.slot == no_slot) continue;
        std::size_t i = static_cast<std::size_t>((entry.key * 0x9E3779B97F4A7C15ull) >> table_shift_);
        while (table_[i].slot != no_slot) i = (i + 1) & mask;
        table_[i] = entry;
    }
}

void PairIndex::push(std::int32_t slot) {
    heap_.push_back({slots_[slot].count, slot, slots_[slot].rank});
    std::push_heap(heap_.begin(), heap_.end(), [](const HeapEntry& a, const HeapEntry& b) {
        return chosen_before(b.count, b.rank, a.count, a.rank);
    });
}

void PairIndex::pop() {
    std::pop_heap(heap_.begin(), heap_.end(), [](const HeapEntry& a, const HeapEntry& b) {
        return chosen_before(b.count, b.rank, a.count, a.rank);
    });
    heap_.pop_back();
}

std::optional<Candidate> PairIndex::top() {
    while (!heap_.empty()) {
        const HeapEntry entry = heap_.front();
        const Slot& slot = slots_[entry.slot];
        if (entry.count == slot.count && entry.rank == slot.rank) {
            if (!slot.set_aside) {
                return Candidate{entry.slot, pair_of(slot.rank), slot.count, merged_id_of(slot.rank)};
            }
            pop();  // `restore_set_aside` pushes it again
            continue;
        }
        // The count fell since the entry was pushed (or the pair was learned and merged away):
        // the entry overstates the pair, so put the pair back at its true place.
        pop();
        if (slot.count > 0 && !slot.set_aside) push(entry.slot);
    }
    return std::nullopt;
}

void PairIndex::set_aside(const Candidate& candidate) {
    Slot& slot = slots_[candidate.slot];
    if (slot.set_aside) return;
    slot.set_aside = true;
    set_aside_.push_back(candidate.slot);
}

void PairIndex::restore_set_aside() {
    for (const std::int32_t slot : set_aside_) {
        slots_[slot].set_aside = false;
        if (slots_[slot].count > 0) push(slot);
    }
    set_aside_.clear();
}

void PairIndex::learn(const Candidate& candidate, TokenId merged_id) {
    slots_[candidate.slot].rank = pair_rank(candidate.pair, merged_id);
}

void PairIndex::add_formed(std::uint32_t key, std::int32_t position, std::int32_t& pair_slot) {
    const std::int32_t slot = find_or_add(key);
    Slot& formed = slots_[slot];
    ++formed.count;
    formed_.push_back({position, formed.formed_head});
    formed.formed_head = static_cast<std::int32_t>(formed_.size() - 1);
    if (!formed.dirty) {
        formed.dirty = true;
        dirty_.push_back(slot);
    }
    pair_slot = slot;
}

// One occurrence of (a, b) at `position`, with b at q = next: with L before a and R after b, the
// pairs (L, a), (a, b) and (b, R) lose one, b is unlinked, and (L, z) and (z, R) gain one.
void PairIndex::merge_at(std::int32_t position, std::int32_t slot, TokenId merged_id) {
    const std::int32_t q = next_[position];
    const std::int32_t left = prev_[position];
    const std::int32_t right = next_[q];
    if (left != no_position) {
        --slots_[pair_slot_[left]].count;
        add_formed(pair_key(ids_[left], merged_id), left, pair_slot_[left]);
    }
    --slots_[slot].count;
    if (right != no_position) {
        --slots_[pair_slot_[q]].count;
        add_formed(pair_key(merged_id, ids_[right]), position, pair_slot_[position]);
        prev_[right] = position;
    } else {
        pair_slot_[position] = no_slot;
    }
    ids_[position] = merged_id;
    next_[position] = right;
    pair_slot_[q] = no_slot;
    --length_;
}

void PairIndex::merge(const Candidate& candidate, TokenId merged_id) {
    const std::int32_t slot = candidate.slot;
    const TokenPair pair = candidate.pair;

    // 1. Take the recorded positions out of the slot before merging: a model that maps a pair to
    // one of its own halves forms the pair anew, and those new occurrences must wait for the
    // next merge, as they do for `merge_pair`.
    snapshot_.clear();
    Slot& merged = slots_[slot];
    snapshot_.insert(snapshot_.end(), first_positions_.begin() + merged.first_begin,
                     first_positions_.begin() + merged.first_end);
    merged.first_begin = merged.first_end;
    const std::size_t first_count = snapshot_.size();
    for (std::int32_t node = merged.formed_head; node != -1; node = formed_[node].next) {
        snapshot_.push_back(formed_[node].position);
    }
    merged.formed_head = -1;

    // 2. Occurrences of (a, a) overlap, and a merged id equal to a half can form the pair again
    // to the left of the scan: there, only increasing order reproduces the left-to-right scan.
    // Otherwise occurrences are independent and any order gives the same sequence and counts.
    const bool order_matters =
        pair.left == pair.right || merged_id == pair.left || merged_id == pair.right;
    if (order_matters && snapshot_.size() > first_count) {
        std::sort(snapshot_.begin(), snapshot_.end());
        snapshot_.erase(std::unique(snapshot_.begin(), snapshot_.end()), snapshot_.end());
    }

    // 3. Merge every position that still holds the pair; a stale one (its pair changed, or its
    // element was unlinked) fails the check, and so does a repeated one once it is merged.
    for (const std::int32_t position : snapshot_) {
        if (pair_slot_[position] == slot) merge_at(position, slot, merged_id);
    }

    // 4. Pairs whose count rose get one heap entry each, at their count after the whole merge.
    for (const std::int32_t formed : dirty_) {
        slots_[formed].dirty = false;
        if (slots_[formed].count > 0) push(formed);
    }
    dirty_.clear();
}

void PairIndex::copy_sequence(std::vector<TokenId>& out) const {
    out.clear();
    out.reserve(length_);
    if (ids_.empty()) return;
    for (std::int32_t p = 0; p != no_position; p = next_[p]) out.push_back(ids_[p]);
}

}  // namespace velkari::tokenize
