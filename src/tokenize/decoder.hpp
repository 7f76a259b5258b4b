// The decoder: token ids back to text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "model/data.hpp"
#include "types.hpp"

namespace velkari::tokenize {

// Joins the bytes of every id in order and decodes them as UTF-8 with replacement. Fails with
// "This should not happend" at the first id that `lookup` lacks.
std::string decode(const model::Data& model, std::span<const TokenId> ids);

// The same text, made in `buffer` (whatever it held is replaced), so that a caller that keeps the
// buffer spares the allocation; the view is valid until the buffer changes.
std::string_view decode(const model::Data& model, std::span<const TokenId> ids, std::string& buffer);

}  // namespace velkari::tokenize
