// The dense `lookup` table and its id allocation.
#include "model/data.hpp"

namespace velkari::model {

void Lookup::insert(TokenId id, std::string bytes) {
    if (id >= present_.size()) {
        const std::size_t size = static_cast<std::size_t>(id) + 1;
        // Grow geometrically but never past the id space, so 65,536 entries cost one table.
        std::size_t capacity = present_.capacity() < 64 ? 64 : present_.capacity() * 2;
        if (capacity > token_id_limit) capacity = token_id_limit;
        if (capacity < size) capacity = size;
        present_.reserve(capacity);
        values_.reserve(capacity);
        present_.resize(size, 0);
        values_.resize(size);
    }
    if (!present_[id]) {
        present_[id] = 1;
        ++count_;
    }
    values_[id] = std::move(bytes);
}

std::optional<TokenId> Lookup::next_id() const noexcept {
    if (count_ >= token_id_limit) return std::nullopt;
    if (!contains(static_cast<TokenId>(count_))) return static_cast<TokenId>(count_);
    while (lowest_free_hint_ < present_.size() && present_[lowest_free_hint_]) ++lowest_free_hint_;
    // count_ < 65,536 entries leaves a free id below 65,536.
    return static_cast<TokenId>(lowest_free_hint_);
}

}  // namespace velkari::model
