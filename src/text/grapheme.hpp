// Extended grapheme clusters (UAX #29) of a UTF-8 text, front to back, as views into the text.
#pragma once

#include <cstddef>
#include <string_view>

namespace velkari::text {

// The length in bytes of the extended grapheme cluster that starts at `text[start]`;
// `text` must be well-formed UTF-8 and `start` a character boundary below `text.size()`.
std::size_t next_cluster_length(std::string_view text, std::size_t start) noexcept;

// Calls `visit(cluster)` for every cluster of `text` in order; the clusters are substrings of
// `text` that cover it without gaps or overlap. `text` must be well-formed UTF-8.
template <class Visit>
void for_each_cluster(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t length = next_cluster_length(text, start);
        visit(text.substr(start, length));
        start += length;
    }
}

}  // namespace velkari::text
