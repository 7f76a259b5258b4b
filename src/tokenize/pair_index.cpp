// The incremental pair machinery: build, choose, set aside, merge.
#include "tokenize/pair_index.hpp"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>

#include "fault.hpp"

namespace velkari::tokenize {
namespace {

// Positions and offsets are int32, half the memory of 64-bit ones. A merge forms at most two
// positions per occurrence and the sequence shrinks by one per occurrence, so with 2^28
// positions the formed-position arena (at most one block with a two-cell header per position
// formed) stays below 2^31 cells. That is some 268 million clusters in one call, and 2 GiB of
// nodes.
constexpr std::size_t max_sequence_length = std::size_t{1} << 28;

constexpr unsigned min_table_bits = 4;
// Text repeats its pairs, so the table starts small (it stays in cache) and grows as needed.
constexpr unsigned max_initial_table_bits = 12;
constexpr std::size_t formed_slack = 4096;

// How far ahead of the merge loop later occurrences are fetched into cache: first their nodes,
// then, once those have arrived, the nodes of their neighbours, and last the node after the
// right half, whose id the merge reads to form (z, R). A whole chunk's nodes lie beyond the
// nearer caches, so each stage needs several occurrences' time to arrive.
constexpr std::size_t prefetch_distance = 24;
constexpr std::size_t neighbour_prefetch_distance = 12;
constexpr std::size_t right_prefetch_distance = 6;

constexpr std::int32_t formed_header = 2;  // previous block, capacity

// Asks the kernel to fault in the pages of a buffer that is about to be written whole, in one
// call instead of one fault per 4 KiB page; a hint, ignored where it is not known.
void populate(void* start, std::size_t bytes) noexcept {
    constexpr std::uintptr_t page = 4096;
    const auto first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(page - 1);
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

std::size_t table_index(std::uint32_t key, unsigned shift) noexcept {
    return static_cast<std::size_t>((key * fibonacci_multiplier) >> shift);
}

}  // namespace

// The buffers are refilled from scratch by `build`: when one is too small, the old one is freed
// before the new one is taken, instead of growing it (which copies the old contents and holds
// both arrays at once, the peak of a training call's memory).
template <class Buffer>
void PairIndex::reserve_afresh(Buffer& buffer, std::size_t size) {
    if (buffer.capacity() >= size) return;
    Buffer().swap(buffer);
    buffer.reserve(size);
}

// The look-up runs once per position while building and is inlined there; adding a pair is not.
[[gnu::always_inline]] inline std::int32_t PairIndex::find_or_add(std::uint32_t key) {
    const std::size_t mask = table_.size() - 1;
    std::size_t i = table_index(key, table_shift_);
    while (true) {
        const TableEntry& entry = table_[i];
        if (entry.slot == no_slot) break;
        if (entry.key == key) return entry.slot;
        i = (i + 1) & mask;
    }
    return add_slot(key, i);
}

[[gnu::noinline]] std::int32_t PairIndex::add_slot(std::uint32_t key, std::size_t place) {
    const auto slot = static_cast<std::int32_t>(slots_.size());
    Slot added{unranked, key, 0, 0, -1, 0, false, false, true};
    if (learned_only_) {
        added.rank = 1 + pair_rank(TokenPair::from_key(key), *merges_);
        added.recorded = merged_id_of(added.rank - 1).has_value();
    }
    slots_.push_back(added);
    counts_.push_back(0);
    table_[place] = {key, slot};
    if (slots_.size() * 2 > table_.size()) grow_table();
    return slot;
}

void PairIndex::build(std::span<const TokenId> sequence, const model::Merges& merges, Positions positions) {
    if (sequence.size() > max_sequence_length) {
        fail("text too long: more than 268435456 grapheme clusters in one sequence");
    }
    merges_ = &merges;
    learned_only_ = positions == Positions::learned_only;
    const auto n = static_cast<std::int32_t>(sequence.size());
    length_ = sequence.size();

    unsigned bits = min_table_bits;
    while ((std::size_t{1} << bits) < 2 * sequence.size() && bits < max_initial_table_bits) ++bits;
    table_.assign(std::size_t{1} << bits, TableEntry{0, no_slot});
    table_shift_ = 64 - bits;
    slots_.clear();
    counts_.clear();
    formed_.clear();
    heap_.clear();
    pending_.clear();
    set_aside_.clear();
    dirty_.clear();
    left_of_merged_.assign(std::size_t{1} << 16, NeighbourSlot{});
    right_of_merged_.assign(std::size_t{1} << 16, NeighbourSlot{});
    left_of_lost_.assign(std::size_t{1} << 16, NeighbourSlot{});
    right_of_lost_.assign(std::size_t{1} << 16, NeighbourSlot{});

    // Merges form at most two pairs per occurrence; with the blocks' headers and unused tails,
    // real text stays well below three positions per id. Room that is reserved but never written
    // takes no memory, while growing the buffer mid-chunk would copy it and hold both copies.
    // Until merging starts, it holds the slot of the pair at each position for step 2.
    reserve_afresh(formed_, 3 * sequence.size() + formed_slack);
    formed_.resize(n > 0 ? n - 1 : 0);
    std::int32_t* const slot_at = formed_.data();

    // 1. Link the positions and count every adjacent pair.
    size_ = n;
    reserve_afresh(spans_, sequence.size());
    spans_.resize(sequence.size());
    reserve_afresh(ids_, sequence.size());
    ids_.resize(sequence.size());
    reserve_afresh(first_positions_, sequence.size());
    first_positions_.resize(n > 0 ? n - 1 : 0);
#if defined(MADV_POPULATE_WRITE)
    if (n > 0) {
        populate(spans_.data(), spans_.size() * sizeof(std::uint32_t));
        populate(ids_.data(), ids_.size() * sizeof(TokenId));
        // With `learned_only`, only the positions of learned pairs are written.
        if (!learned_only_) populate(first_positions_.data(), first_positions_.size() * sizeof(std::int32_t));
        populate(formed_.data(), formed_.size() * sizeof(std::int32_t));
    }
#endif
    for (std::int32_t i = 0; i < n; ++i) {
        spans_[i] = start_bit | 1;
        ids_[i] = sequence[i];
        if (i + 1 < n) {
            slot_at[i] = find_or_add(TokenPair{sequence[i], sequence[i + 1]}.key());
            ++counts_[slot_at[i]];
        }
    }

    // 2. Record the positions of each pair in one array, grouped by pair, increasing in each group.
    std::int32_t offset = 0;
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
        slots_[slot].first_begin = offset;
        slots_[slot].first_end = offset;
        if (slots_[slot].recorded) offset += static_cast<std::int32_t>(counts_[slot]);
    }
    if (learned_only_) {
        for (std::int32_t i = 0; i + 1 < n; ++i) {
            Slot& slot = slots_[slot_at[i]];
            if (slot.recorded) first_positions_[slot.first_end++] = i;
        }
    } else {
        for (std::int32_t i = 0; i + 1 < n; ++i) first_positions_[slots_[slot_at[i]].first_end++] = i;
    }
    formed_.clear();

    // 3. One heap entry per pair.
    heap_.reserve(slots_.size());
    for (std::int32_t slot = 0; slot < static_cast<std::int32_t>(slots_.size()); ++slot) {
        heap_.push_back({counts_[slot], slot, slots_[slot].rank});
    }
    std::make_heap(heap_.begin(), heap_.end(), HeapEntry::after);
}

void PairIndex::grow_table() {
    std::vector<TableEntry> old = std::move(table_);
    table_.assign(old.size() * 2, TableEntry{0, no_slot});
    --table_shift_;
    const std::size_t mask = table_.size() - 1;
    for (const TableEntry& entry : old) {
        if (entry.slot == no_slot) continue;
        std::size_t i = table_index(entry.key, table_shift_);
        while (table_[i].slot != no_slot) i = (i + 1) & mask;
        table_[i] = entry;
    }
}

void PairIndex::push(std::int32_t slot) {
    heap_.push_back({counts_[slot], slot, slots_[slot].rank});
    std::push_heap(heap_.begin(), heap_.end(), HeapEntry::after);
}

void PairIndex::pop() {
    std::pop_heap(heap_.begin(), heap_.end(), HeapEntry::after);
    heap_.pop_back();
}

std::optional<Candidate> PairIndex::top() {
    while (!heap_.empty()) {
        const HeapEntry entry = heap_.front();
        const Slot& slot = slots_[entry.slot];
        const std::uint32_t count = counts_[entry.slot];
        if (entry.count == count && entry.rank == slot.rank) {
            if (slot.set_aside) {
                pop();  // `restore_set_aside` pushes it again
                continue;
            }
            if (slot.rank == unranked) {
                pop();
                slots_[entry.slot].rank = 1 + pair_rank(TokenPair::from_key(slot.key), *merges_);
                push(entry.slot);
                continue;
            }
            const PairRank rank = slot.rank - 1;
            return Candidate{entry.slot, pair_of(rank), count, merged_id_of(rank)};
        }
        // The count fell since the entry was pushed (or the pair was learned and merged away):
        // the entry overstates the pair, so put the pair back at its true place.
        pop();
        if (count > 0 && !slot.set_aside) push(entry.slot);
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
        if (counts_[slot] > 0) push(slot);
    }
    set_aside_.clear();
}

void PairIndex::learn(const Candidate& candidate, TokenId merged_id) {
    slots_[candidate.slot].rank = 1 + pair_rank(candidate.pair, merged_id);
}

// The merge loop below is inlined into `merge` with the look-ups around each occurrence; what
// runs seldom (a neighbour met for the first time in a merge, a new block of positions) stays
// out of line, so that the loop keeps its registers.
[[gnu::noinline]] std::int32_t PairIndex::find_or_add_out_of_line(std::uint32_t key) { return find_or_add(key); }

[[gnu::always_inline]] inline std::int32_t PairIndex::neighbour_slot(NeighbourSlot& cached, TokenPair pair, TokenId z) {
    const std::uint32_t tag = std::uint32_t{z} + 1;
    if (cached.tag != tag) cached = {tag, find_or_add_out_of_line(pair.key())};
    return cached.slot;
}

// The start of the token after the one at `position`, or `no_position`.
[[gnu::always_inline]] inline std::int32_t PairIndex::next_of(std::int32_t position) const noexcept {
    const auto next = position + static_cast<std::int32_t>(spans_[position] & ~start_bit);
    return next < size_ ? next : no_position;
}

// The start of the token before the one at `position`, or `no_position`.
[[gnu::always_inline]] inline std::int32_t PairIndex::prev_of(std::int32_t position) const noexcept {
    return position > 0 ? position - static_cast<std::int32_t>(spans_[position - 1] & ~start_bit) : no_position;
}

// Whether a token starts at `position` and starts `pair`: a recorded position that fails this
// is stale.
[[gnu::always_inline]] inline bool PairIndex::holds(std::int32_t position, TokenPair pair) const noexcept {
    if ((spans_[position] & start_bit) == 0 || ids_[position] != pair.left) return false;
    const std::int32_t next = next_of(position);
    return next != no_position && ids_[next] == pair.right;
}

[[gnu::always_inline]] inline void PairIndex::add_formed(std::int32_t slot, std::int32_t position) {
    ++counts_[slot];
    Slot& formed = slots_[slot];
    if (formed.recorded) {
        pending_.push_back({slot, position});
        ++formed.formed_used;
    }
    if (!formed.dirty) {
        formed.dirty = true;
        dirty_.push_back(slot);
    }
}

// Every slot that gained positions in this merge (each is dirty, and counted them in
// `formed_used`) gets one block of their number, filled from its end in the order they were
// formed; `formed_used` is 0 again after.
void PairIndex::store_formed() {
    if (pending_.empty()) return;
    for (const std::int32_t slot : dirty_) {
        Slot& formed = slots_[slot];
        if (formed.formed_used == 0) continue;
        const auto block = static_cast<std::int32_t>(formed_.size());
        formed_.resize(formed_.size() + formed_header + static_cast<std::size_t>(formed.formed_used));
        formed_[block] = formed.formed_block;
        formed_[block + 1] = formed.formed_used;
        formed.formed_block = block;
    }
    for (auto pending = pending_.rbegin(); pending != pending_.rend(); ++pending) {
        Slot& formed = slots_[pending->slot];
        formed_[formed.formed_block + formed_header + --formed.formed_used] = pending->position;
    }
    pending_.clear();
}

// One occurrence of (a, b) at `position`, with b at q = next: with L before a and R after b, the
// pairs (L, a), (a, b) and (b, R) lose one, b is unlinked, and (L, z) and (z, R) gain one.
[[gnu::always_inline]] inline void PairIndex::merge_at(std::int32_t position, std::int32_t slot, TokenPair pair,
                                                       TokenId merged_id) {
    const std::uint32_t left_length = spans_[position] & ~start_bit;
    const std::int32_t unlinked = position + static_cast<std::int32_t>(left_length);
    const std::uint32_t right_length = spans_[unlinked] & ~start_bit;
    const std::int32_t end = unlinked + static_cast<std::int32_t>(right_length);
    const std::int32_t left = prev_of(position);
    if (left != no_position) {
        const TokenId left_id = ids_[left];
        --counts_[neighbour_slot(left_of_lost_[left_id], TokenPair{left_id, pair.left}, pair.left)];
        add_formed(neighbour_slot(left_of_merged_[left_id], TokenPair{left_id, merged_id}, merged_id), left);
    }
    --counts_[slot];
    if (end < size_) {
        const TokenId right_id = ids_[end];
        --counts_[neighbour_slot(right_of_lost_[right_id], TokenPair{pair.right, right_id}, pair.right)];
        add_formed(neighbour_slot(right_of_merged_[right_id], TokenPair{merged_id, right_id}, merged_id), position);
    }
    ids_[position] = merged_id;
    // The right half's first position is no start any more, and the merged token's last
    // position (the right half's last) holds the new length.
    const std::uint32_t length = left_length + right_length;
    spans_[unlinked] = 0;
    spans_[end - 1] = length;
    spans_[position] = start_bit | length;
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
    take_formed(merged);

    // 2. A merged id equal to a half can form the pair again to the left of the scan: there,
    // only increasing order reproduces the left-to-right scan. Otherwise a merge forms no new
    // occurrence, and occurrences of (a, b) with a != b are independent, so any order gives the
    // same sequence and counts.
    const bool halves_kept = merged_id == pair.left || merged_id == pair.right;
    if (halves_kept && snapshot_.size() > first_count) {
        std::sort(snapshot_.begin(), snapshot_.end());
        snapshot_.erase(std::unique(snapshot_.begin(), snapshot_.end()), snapshot_.end());
    }
    // Occurrences of (a, a) overlap in runs of a: the scan pairs up each run from its start.
    // Any occurrence of the run leads back to that start, and the whole run is merged from
    // there, so its other occurrences fail the check below and their order does not matter.
    const bool runs = pair.left == pair.right && !halves_kept;

    // 3. Merge every position that still holds the pair; a stale one (its pair changed, or its
    // element was unlinked) fails the check, and so does a repeated one once it is merged.
    const std::size_t count = snapshot_.size();
    if (count == 0) return;
    // Fetching ahead reads past the last occurrence into copies of it, and a link of -1 or -2
    // only makes the address of a fetch that cannot fault: the loop needs no bounds checks.
    const std::int32_t last = snapshot_.back();
    snapshot_.resize(count + prefetch_distance, last);
    const std::int32_t* positions = snapshot_.data();
    // Stale positions give lengths from older tokens: a fetch may then go anywhere in (or just
    // past) the arrays, which is harmless, but every read of a cell is kept within them.
    const auto fetch = [spans = reinterpret_cast<std::uintptr_t>(spans_.data()),
                        ids = reinterpret_cast<std::uintptr_t>(ids_.data())](std::int32_t position) {
        const auto offset = static_cast<std::uintptr_t>(std::intptr_t{position});
        __builtin_prefetch(reinterpret_cast<const void*>(spans + offset * sizeof(std::uint32_t)));
        __builtin_prefetch(reinterpret_cast<const void*>(ids + offset * sizeof(TokenId)));
    };
    const std::int32_t last_cell = size_ - 1;
    const auto length_at = [&](std::int32_t position) {
        return static_cast<std::int32_t>(spans_[std::clamp(position, 0, last_cell)] & ~start_bit);
    };
    for (std::size_t i = 0; i < count; ++i) {
        fetch(positions[i + prefetch_distance]);
        const std::int32_t ahead = positions[i + neighbour_prefetch_distance];
        fetch(ahead - length_at(ahead - 1));
        fetch(ahead + length_at(ahead));
        const std::int32_t near = positions[i + right_prefetch_distance];
        const std::int32_t after = near + length_at(near);
        fetch(after + length_at(after));
        std::int32_t position = positions[i];
        if (!holds(position, pair)) continue;
        if (!runs) {
            merge_at(position, slot, pair, merged_id);
            continue;
        }
        for (std::int32_t before = prev_of(position); before != no_position && holds(before, pair); before = prev_of(position)) {
            position = before;
        }
        do {
            merge_at(position, slot, pair, merged_id);
            position = next_of(position);
        } while (position != no_position && holds(position, pair));
    }

    // 4. Pairs whose count rose get one heap entry each, at their count after the whole merge.
    store_formed();
    for (const std::int32_t formed : dirty_) {
        slots_[formed].dirty = false;
        if (counts_[formed] > 0) push(formed);
    }
    dirty_.clear();
}

// Appends the slot's formed positions to the snapshot, oldest block first, and empties the list.
void PairIndex::take_formed(Slot& slot) {
    if (slot.formed_block < 0) return;
    std::int32_t total = 0;
    for (std::int32_t block = slot.formed_block; block >= 0; block = formed_[block]) total += formed_[block + 1];
    const std::size_t start = snapshot_.size();
    snapshot_.resize(start + total);
    // Fill from the end: the newest block holds the latest positions.
    std::size_t end = snapshot_.size();
    for (std::int32_t block = slot.formed_block; block >= 0; block = formed_[block]) {
        const std::int32_t* positions = formed_.data() + block + formed_header;
        const std::int32_t size = formed_[block + 1];
        end -= static_cast<std::size_t>(size);
        std::copy(positions, positions + size, snapshot_.begin() + static_cast<std::ptrdiff_t>(end));
    }
    slot.formed_block = -1;
}

void PairIndex::copy_sequence(std::vector<TokenId>& out) const {
    out.resize(length_);
    if (size_ == 0) return;
    // Exactly the first position of each token carries `start_bit`, so a straight scan reads
    // the sequence without following lengths: every position's id is written, and only a start
    // moves on. The scan stops at the last start (position 0 always is one), or the positions
    // after it would write past the end.
    std::int32_t end = size_;
    while ((spans_[end - 1] & start_bit) == 0) --end;
    TokenId* next = out.data();
    for (std::int32_t position = 0; position < end; ++position) {
        *next = ids_[position];
        next += spans_[position] >> 31;
    }
}

}  // namespace velkari::tokenize
