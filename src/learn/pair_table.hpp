// The merge loop's table of pairs: for each pair key its count and the units it was seen in. The
// counts are open addressed (linear probing, 16 bytes a slot, grown at 70 % full), because the loop
// looks pairs up a few times for every occurrence it rewrites and a node-based map spends most of
// that time in allocation and pointer chasing; the unit lists sit apart, one per pair. Entries are
// never removed: a pair that is gone has a count of 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkari::learn {

class PairTable {
public:
    PairTable() : slots_(initial_slots) {}

    // The count of `key`, made 0 if the pair has no entry.
    std::int64_t& count(std::uint32_t key) { return slots_[entry(key)].count; }
    // The units `key` was seen in (a unit may be listed once more than it holds the pair).
    std::vector<std::uint32_t>& units(std::uint32_t key) { return units_[slots_[entry(key)].entry - 1]; }
    // The count of `key`, or null when it has no entry.
    const std::int64_t* find(std::uint32_t key) const noexcept {
        const Slot& slot = slots_[place(key)];
        return slot.entry == 0 ? nullptr : &slot.count;
    }
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const Slot& slot : slots_) {
            if (slot.entry != 0) visit(slot.key, slot.count);
        }
    }

private:
    struct Slot {
        std::uint32_t key = 0;
        std::uint32_t entry = 0;  // 1 + the place of its unit list; 0: an empty slot
        std::int64_t count = 0;
    };
    static constexpr std::size_t initial_slots = 1024;

    // The slot holding `key`, or the empty slot where it would go.
    std::size_t place(std::uint32_t key) const noexcept {
        const std::size_t mask = slots_.size() - 1;
        const std::uint64_t hash = std::uint64_t{key} * 0x9E3779B97F4A7C15ull;
        std::size_t at = static_cast<std::size_t>(hash ^ (hash >> 32)) & mask;
        while (slots_[at].entry != 0 && slots_[at].key != key) at = (at + 1) & mask;
        return at;
    }
    std::size_t entry(std::uint32_t key) {
        if (10 * (units_.size() + 1) > 7 * slots_.size()) grow();
        const std::size_t at = place(key);
        if (slots_[at].entry == 0) {
            units_.emplace_back();
            slots_[at] = {key, static_cast<std::uint32_t>(units_.size()), 0};
        }
        return at;
    }
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.entry != 0) slots_[place(slot.key)] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::vector<std::vector<std::uint32_t>> units_;
};

}  // namespace velkari::learn
