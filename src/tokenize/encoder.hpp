// The encoder: text to token ids with a read-only model.
#pragma once

#include <string_view>
#include <vector>

#include "model/data.hpp"
#include "types.hpp"

namespace velkari::tokenize {

// The fault of an encoder meeting a cluster it has no id for in a model without "oov".
inline constexpr const char* oov_missing_message =
    "required value was absent: no entry for \"oov\" in unicode_lookup";

// Splits `text` (well-formed UTF-8) into grapheme clusters, maps each to its id (unknown clusters
// to the id of "oov"), then merges while the most frequent adjacent pair is a learned merge.
std::vector<TokenId> encode(const model::Data& model, std::string_view text);

}  // namespace velkari::tokenize
