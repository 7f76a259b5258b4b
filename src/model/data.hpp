// The model record: `lookup` (id to bytes), `merges` (pair to merged id) and `unicode_lookup`
// (cluster text or "oov" to id).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/text_hash.hpp"
#include "types.hpp"

namespace velkari::model {

// Token id to the token's bytes. Ids are 16-bit, so a dense table indexed by id replaces a hash
// map: lookups are one index, and visiting the entries in ascending id order is free. Ids are
// never removed, which keeps the lowest free id monotonic.
class Lookup {
public:
    const std::string* find(TokenId id) const noexcept {
        return id < present_.size() && present_[id] ? &values_[id] : nullptr;
    }
    bool contains(TokenId id) const noexcept { return find(id) != nullptr; }
    // Replaces the value when the id is already present; the entry count is then unchanged.
    void insert(TokenId id, std::string bytes);
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }

    // The id a new token takes: the number of entries, unless a model read from a file already
    // uses that id, then the lowest free id; empty once all 65,536 ids are in use.
    std::optional<TokenId> next_id() const noexcept;

    // Visits (id, bytes) in ascending id order.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (std::size_t id = 0; id < present_.size(); ++id) {
            if (present_[id]) visit(static_cast<TokenId>(id), std::string_view(values_[id]));
        }
    }

private:
    std::vector<std::string> values_;
    std::vector<std::uint8_t> present_;
    std::size_t count_ = 0;
    mutable std::size_t lowest_free_hint_ = 0;  // every id below it is in use
};

// Pair to merged id: the map, and beside it the same entries in one flat open-addressed table of
// 8-byte entries (pair key << 16 | merged id), which the merge loops ask at every pair they
// rank: a multiply and nearly always one read, where the map costs a hash and a node hop. Only
// the map's adding calls are offered, and both keep the table in step.
class Merges : public std::unordered_map<TokenPair, TokenId, TokenPairHash> {
    using Map = std::unordered_map<TokenPair, TokenId, TokenPairHash>;

public:
    static constexpr std::int32_t absent = -1;

    Merges() = default;
    Merges(std::initializer_list<value_type> entries) {
        for (const auto& [pair, merged_id] : entries) emplace(pair, merged_id);
    }

    // The merged id of `key` (a `TokenPair::key()`), or `absent`.
    std::int32_t merged_id(std::uint32_t key) const noexcept {
        if (table_.empty()) return absent;
        for (std::size_t i = (key * fibonacci_multiplier) >> shift_;; i = (i + 1) & (table_.size() - 1)) {
            const std::uint64_t entry = table_[i];
            if (entry >> 16 == key) return static_cast<std::int32_t>(entry & 0xFFFF);
            if (entry == empty) return absent;
        }
    }

    std::pair<iterator, bool> insert_or_assign(TokenPair pair, TokenId merged_id) {
        auto placed = Map::insert_or_assign(pair, merged_id);
        enter(pair, merged_id);
        return placed;
    }
    std::pair<iterator, bool> emplace(TokenPair pair, TokenId merged_id) {
        auto placed = Map::emplace(pair, merged_id);
        if (placed.second) enter(pair, merged_id);
        return placed;
    }

    // Calls that would change the map without the table.
    TokenId& operator[](const TokenPair&) = delete;
    template <class... Args>
    void insert(Args&&...) = delete;
    template <class... Args>
    void try_emplace(Args&&...) = delete;
    template <class... Args>
    void erase(Args&&...) = delete;
    void clear() = delete;
    void swap(Merges&) = delete;

private:
    // No entry has all of its top 16 bits set: a key takes 32 bits above the 16 of the id.
    static constexpr std::uint64_t empty = ~std::uint64_t{0};

    void enter(TokenPair pair, TokenId merged_id) {
        const std::uint32_t key = pair.key();
        if (2 * (entries_ + 1) > table_.size()) grow();
        std::size_t i = (key * fibonacci_multiplier) >> shift_;
        while (table_[i] != empty && table_[i] >> 16 != key) i = (i + 1) & (table_.size() - 1);
        if (table_[i] == empty) ++entries_;
        table_[i] = std::uint64_t{key} << 16 | merged_id;
    }

    // Doubles the table (from 16 places) and enters every pair again.
    void grow() {
        std::vector<std::uint64_t> old = std::move(table_);
        const std::size_t places = old.empty() ? 16 : 2 * old.size();
        table_.assign(places, empty);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(places));
        for (const std::uint64_t entry : old) {
            if (entry == empty) continue;
            std::size_t i = ((entry >> 16) * fibonacci_multiplier) >> shift_;
            while (table_[i] != empty) i = (i + 1) & (places - 1);
            table_[i] = entry;
        }
    }

    std::vector<std::uint64_t> table_;  // at most half full
    unsigned shift_ = 0;
    std::size_t entries_ = 0;
};

// Keys are outside input (text from training files and model files), so the hash is keyed from
// the operating system's random source; `std::equal_to<>` allows lookups by `std::string_view`.
using UnicodeLookup = std::unordered_map<std::string, TokenId, KeyedTextHash, std::equal_to<>>;

struct Data {
    Lookup lookup;
    Merges merges;
    UnicodeLookup unicode_lookup;
};

inline constexpr std::string_view oov_key = "oov";

}  // namespace velkari::model
