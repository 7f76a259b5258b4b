// Counting for the whole-corpus learner: the distinct pieces of the corpus and how often each
// occurs (and, for learning across pieces, the distinct texts), never the text itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/text_hash.hpp"
#include "text/pieces.hpp"

namespace velkari::learn {

using TextCounts = std::unordered_map<std::string, std::uint64_t, model::KeyedTextHash, std::equal_to<>>;

struct CorpusCounts {
    TextCounts pieces;
    TextCounts texts;  // whole texts, kept only when learning may cross pieces
    std::uint64_t bytes = 0;
    std::uint64_t text_count = 0;
};

// Adds the pieces of `texts` (well-formed UTF-8) to `counts`, on up to `threads` threads; the
// result is the same for any number of threads (counts are sums). With `hold_last`, the last
// piece of the last text is not counted: the text was cut at an arbitrary point and that piece may
// go on in the next one. Returns the bytes held back (0 without `hold_last`).
std::size_t count_pieces(std::span<const std::string_view> texts, text::PieceRule rule, bool keep_texts,
                         bool hold_last, std::size_t threads, CorpusCounts& counts);

// Counts one text that arrives as blocks of bytes (a file read a block at a time), as if it came
// whole: bytes that are not UTF-8 become U+FFFD as decoding with replacement makes them, wherever
// a block ends, and the pieces are those of the whole text. `carry` holds what a block leaves for
// the next (the last piece, and the start of a character cut off); it is empty after `last`. The
// text counts once, with its last block.
void count_bytes(std::string_view block, bool last, std::string& carry, text::PieceRule rule, std::size_t threads,
                 CorpusCounts& counts);

}  // namespace velkari::learn
