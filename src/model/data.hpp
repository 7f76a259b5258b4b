// The model record: `lookup` (id to bytes), `merges` (pair to merged id) and `unicode_lookup`
// (cluster text or "oov" to id).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

using Merges = std::unordered_map<TokenPair, TokenId, TokenPairHash>;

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
