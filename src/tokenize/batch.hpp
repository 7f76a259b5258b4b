// Many texts encoded on several threads, the results in input order.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace velkari::tokenize {

using EncodeText = std::function<std::vector<TokenId>(std::string_view)>;

// `encode(texts[i])` for every i, on the calling thread and up to `threads - 1` more, each taking
// the next text not yet taken; the result is the same as one call per text in order. Threads
// start only when the texts give each enough bytes to repay the start. The first failure of any
// thread stops the others from taking more texts and is rethrown here once all have stopped.
// `encode` must be safe to call from several threads at once.
std::vector<std::vector<TokenId>> encode_batch(std::span<const std::string_view> texts, std::size_t threads,
                                               const EncodeText& encode);

}  // namespace velkari::tokenize
