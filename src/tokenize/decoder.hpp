// The decoder: token ids back to text.
#pragma once

#include <span>
#include <string>

#include "model/data.hpp"
#include "types.hpp"

namespace velkari::tokenize {

// Joins the bytes of every id in order and decodes them as UTF-8 with replacement. Fails with
// "This should not happend" at the first id that `lookup` lacks.
std::string decode(const model::Data& model, std::span<const TokenId> ids);

}  // namespace velkari::tokenize
