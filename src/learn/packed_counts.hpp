// Counts as bytes, so that counting can run in other processes or on other machines and its
// results be added up in one: the distinct pieces (and texts) with their counts, sorted by text,
// so that the same counts always give the same bytes.
#pragma once

#include <string>
#include <string_view>

#include "learn/piece_counts.hpp"

namespace velkari::learn {

std::string pack_counts(const CorpusCounts& counts);

// Adds packed counts to `counts`. Bytes that are not packed counts (another format, cut short, a
// text that is not well-formed UTF-8, a count of 0, sums past 2^64) are refused with a Fault, and
// `counts` is left as it was.
void add_packed_counts(std::string_view packed, CorpusCounts& counts);

}  // namespace velkari::learn
