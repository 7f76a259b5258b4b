// Incrementally maintained pair counts over a linked id sequence: the machinery behind the
// encoder and merge learning, so that a merge costs time in proportion to the occurrences it
// touches instead of a recount of the whole sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/data.hpp"
#include "tokenize/big_buffer.hpp"
#include "tokenize/pair_order.hpp"
#include "types.hpp"

namespace velkari::tokenize {

// The pair that the index would choose next: the greatest count, then the order of
// pair_order.hpp.
struct Candidate {
    std::int32_t slot = -1;
    TokenPair pair;
    std::uint32_t count = 0;
    std::optional<TokenId> merged_id;  // set when the pair is a key of `merges`
};

// Holds one sequence at a time; `build` starts over while keeping every buffer, so one object
// serves all chunks of a training call.
//
// - The sequence is a doubly linked list over positions; a merged token lives at the position
//   of its left part and the right part is unlinked.
// - Every adjacent pair ever seen has a slot (found through a flat hash map keyed by
//   `TokenPair::key()`) with its exact count: always what `count_pairs` would give for the current
//   sequence, overlapping occurrences included.
// - A token covers the positions of the clusters it was merged from, and lives at the first.
//   Each position has its id (valid at a token's first position) and a 4-byte span cell: at a
//   token's first position its length with `start_bit`, at its last position its length, so
//   that the next token starts one length on and the one before ends just before. 6 bytes a
//   position, where a node with two links, the id and the slot of the pair starting there took
//   16. That slot is looked up again where a merge needs it, from the ids, through small tables
//   indexed by the neighbour's id, which nearly always answer at once.
// - Each slot records the positions where its pair was formed (with `Positions::learned_only`,
//   only the slots of learned pairs); entries go stale as neighbours merge and are checked
//   against the ids when used (is the pair still at that position?).
// - A binary max-heap of (count, rank, slot) with lazy deletion. A pair is pushed whenever its
//   count rose (once per merge, after it), never when it fell, so every live pair has an entry at
//   least as high as its current place; an entry whose count no longer matches is pushed again
//   with its current count when it reaches the top.
// - A pair's rank needs a look-up in `merges`, and most pairs never reach the top: a new pair
//   has no rank yet and sorts first among pairs of its count; it is ranked when it reaches the
//   top and pushed again, so the top is ranked before it is chosen. With `Positions::learned_only`
//   a pair is ranked when it is first seen, since that look-up tells whether to keep positions.
class PairIndex {
public:
    // Which pairs keep the positions where they occur. Only a pair that is merged needs them;
    // while `merges` stays as it is (encoding), only learned pairs can be, and most pairs a
    // merge forms are not learned.
    enum class Positions { all, learned_only };

    // Loads `sequence` and counts its pairs; ranks come from `merges`, which the caller keeps
    // alive and changes only through `learn` (never with `Positions::learned_only`).
    void build(std::span<const TokenId> sequence, const model::Merges& merges, Positions positions = Positions::all);

    // The pair to choose next, leaving out pairs set aside; empty when no pair is left.
    std::optional<Candidate> top();

    // Leaves the pair out of `top` until `restore_set_aside`, without losing its count or its
    // recorded positions.
    void set_aside(const Candidate& candidate);
    void restore_set_aside();

    // Records that `merges` now maps the pair to `merged_id`, which changes its rank.
    void learn(const Candidate& candidate, TokenId merged_id);

    // Replaces every occurrence of the pair by `merged_id`, left to right without overlap,
    // exactly as `merge_pair` does, and updates the counts of the pairs around them.
    void merge(const Candidate& candidate, TokenId merged_id);

    void copy_sequence(std::vector<TokenId>& out) const;

private:
    static constexpr std::int32_t no_slot = -1;
    static constexpr std::int32_t no_position = -1;
    static constexpr std::uint32_t start_bit = std::uint32_t{1} << 31;

    // 0 until the pair is ranked, then 1 + its `PairRank`, so that unranked pairs come first.
    using HeapRank = std::uint64_t;
    static constexpr HeapRank unranked = 0;

    struct Slot {
        HeapRank rank = unranked;
        std::uint32_t key = 0;
        std::int32_t first_begin = 0;    // positions counted by `build`, increasing
        std::int32_t first_end = 0;
        std::int32_t formed_block = -1;  // the newest block of positions formed by merges
        std::int32_t formed_used = 0;    // positions formed in the current merge, not yet stored
        bool dirty = false;              // count rose during the current merge
        bool set_aside = false;
        bool recorded = true;  // its positions are kept
    };
    struct HeapEntry {
        std::uint32_t count;
        std::int32_t slot;
        HeapRank rank;

        // The heap's "less": `a` is chosen after `b`, so the front is the entry chosen first.
        static bool after(const HeapEntry& a, const HeapEntry& b) noexcept {
            return chosen_before(b.count, b.rank, a.count, a.rank);
        }
    };
    struct TableEntry {
        std::uint32_t key;
        std::int32_t slot;  // no_slot when the entry is empty
    };
    // The slot of a pair (x, z) or (z, x) for one id z, found once for each neighbour x.
    struct NeighbourSlot {
        std::uint32_t tag = 0;  // 1 + z, or 0 when unused
        std::int32_t slot = no_slot;
    };

    template <class Buffer>
    static void reserve_afresh(Buffer& buffer, std::size_t size);
    std::int32_t find_or_add(std::uint32_t key);
    std::int32_t add_slot(std::uint32_t key, std::size_t place);
    void grow_table();
    std::int32_t neighbour_slot(NeighbourSlot& cached, TokenPair pair, TokenId z);
    bool holds(std::int32_t position, TokenPair pair) const noexcept;
    std::int32_t next_of(std::int32_t position) const noexcept;
    std::int32_t prev_of(std::int32_t position) const noexcept;
    std::int32_t find_or_add_out_of_line(std::uint32_t key);
    void add_formed(std::int32_t slot, std::int32_t position);
    void store_formed();
    void take_formed(Slot& slot);
    void push(std::int32_t slot);
    void pop();
    void merge_at(std::int32_t position, std::int32_t slot, TokenPair pair, TokenId merged_id);

    const model::Merges* merges_ = nullptr;
    bool learned_only_ = false;
    std::size_t length_ = 0;

    std::int32_t size_ = 0;  // positions
    BigBuffer<std::uint32_t> spans_;
    BigBuffer<TokenId> ids_;

    std::vector<Slot> slots_;
    // Counts live apart from the slots: a merge changes several of them per occurrence, and a
    // dense array of them stays in cache.
    std::vector<std::uint32_t> counts_;
    std::vector<TableEntry> table_;
    unsigned table_shift_ = 0;
    // A merge forms (L, z) and (z, R) at every occurrence, and the same neighbours L and R come
    // back again and again: indexed by the neighbour's id, these find the slot of such a pair
    // without probing the hash table. A key's slot never changes while a sequence is loaded,
    // so an entry holds for every later merge into the same id.
    std::vector<NeighbourSlot> left_of_merged_;
    std::vector<NeighbourSlot> right_of_merged_;
    // The same for the pairs that a merge of (a, b) takes away, (L, a) and (b, R), indexed by
    // L and by R.
    std::vector<NeighbourSlot> left_of_lost_;
    std::vector<NeighbourSlot> right_of_lost_;
    BigBuffer<std::int32_t> first_positions_;
    // Positions formed by merges, per slot a chain of blocks, one per merge that formed the pair,
    // each laid out as [previous block, size, positions...] and exactly as large as it needs:
    // contiguous enough to read back quickly, no allocation per pair, and no room left unused.
    // A merge gathers what it forms in `pending_` (slot, position) and stores it at its end.
    BigBuffer<std::int32_t> formed_;
    struct Pending {
        std::int32_t slot;
        std::int32_t position;
    };
    std::vector<Pending> pending_;
    std::vector<HeapEntry> heap_;

    std::vector<std::int32_t> snapshot_;
    std::vector<std::int32_t> dirty_;
    std::vector<std::int32_t> set_aside_;
};

}  // namespace velkari::tokenize
