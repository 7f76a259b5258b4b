// Extended grapheme clusters (UAX #29, Unicode 17.0.0) of a UTF-8 text, front to back, as views
// into the text. The walk is inline so that a caller's visitor inlines into it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "text/grapheme_data.hpp"
#include "text/grapheme_rules.hpp"

namespace velkari::text {

// The length in bytes of the extended grapheme cluster that starts at `text[start]`;
// `text` must be well-formed UTF-8 and `start` a cluster boundary below `text.size()`.
std::size_t next_cluster_length(std::string_view text, std::size_t start) noexcept;

namespace grapheme_walk {

static_assert(break_class_blocks[0] == 0, "ASCII classes are read from the first block directly");

// One code point at p[i], decoded for its break class. The text is well-formed UTF-8, but a
// damaged one must not make the walk read past its end or past the table: a sequence cut off by
// the end of the text is taken as one byte, a value above U+10FFFF as U+10FFFF.
struct Step {
    std::uint8_t break_class;
    std::uint8_t length;
};

inline Step step_at(const unsigned char* p, std::size_t n, std::size_t i) noexcept {
    const std::uint32_t lead = p[i];
    std::uint32_t code_point;
    std::uint8_t length;
    if (lead < 0x80) return {break_class_values[lead], 1};
    if (lead < 0xE0) {
        length = 2;
        if (n - i < 2) return {static_cast<std::uint8_t>(BreakClass::other), 1};
        code_point = (lead & 0x1F) << 6 | (p[i + 1] & 0x3F);
    } else if (lead < 0xF0) {
        length = 3;
        if (n - i < 3) return {static_cast<std::uint8_t>(BreakClass::other), 1};
        code_point = (lead & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F);
    } else {
        length = 4;
        if (n - i < 4) return {static_cast<std::uint8_t>(BreakClass::other), 1};
        code_point = (lead & 0x07) << 18 | (p[i + 1] & 0x3F) << 12 | (p[i + 2] & 0x3F) << 6 |
                     (p[i + 3] & 0x3F);
        if (code_point > 0x10FFFF) code_point = 0x10FFFF;
    }
    constexpr int shift = break_class_block_shift;
    constexpr std::uint32_t low_mask = (1u << shift) - 1;
    const std::uint32_t block = break_class_blocks[code_point >> shift];
    return {break_class_values[block << shift | (code_point & low_mask)], length};
}

inline const auto& transitions = grapheme_rules::automaton.transitions;
inline constexpr std::uint8_t break_before = grapheme_rules::break_before;
inline constexpr std::uint8_t state_mask = break_before - 1;

// The end of the run of ASCII bytes that starts at `i`.
inline std::size_t ascii_run_end(const unsigned char* p, std::size_t n, std::size_t i) noexcept {
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    while (n - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        word &= high_bits;
        if (word != 0) {
            const int bit = std::endian::native == std::endian::little ? std::countr_zero(word)
                                                                       : std::countl_zero(word);
            return i + static_cast<std::size_t>(bit >> 3);
        }
        i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

}  // namespace grapheme_walk

// Calls `visit(cluster)` for every cluster of `text` in order; the clusters are substrings of
// `text` that cover it without gaps or overlap. `text` must be well-formed UTF-8.
template <class Visit>
void for_each_cluster(std::string_view text, Visit&& visit) {
    using namespace grapheme_walk;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // 1. A run of ASCII: each byte is a cluster of its own, CR LF excepted. The run's last
        //    byte waits for the general walk when a non-ASCII character follows, which could be
        //    a mark that joins it.
        std::size_t run_end = ascii_run_end(p, n, i);
        if (run_end < n && run_end > i) --run_end;
        while (i < run_end) {
            const std::size_t length = p[i] == '\r' && i + 1 < n && p[i + 1] == '\n' ? 2 : 1;
            visit(text.substr(i, length));
            i += length;
        }
        if (i >= n) break;

        // 2. The general walk, from a cluster start up to a break before an ASCII byte (which
        //    sends the walk back to step 1) or the end of the text.
        std::size_t start = i;
        Step step = step_at(p, n, i);
        std::uint8_t state = transitions[0][step.break_class] & state_mask;
        i += step.length;
        while (i < n) {
            step = step_at(p, n, i);
            const std::uint8_t transition = transitions[state][step.break_class];
            if (transition & break_before) {
                visit(text.substr(start, i - start));
                start = i;
                if (step.length == 1) break;  // ASCII: back to step 1
            }
            state = transition & state_mask;
            i += step.length;
        }
        if (start < i) visit(text.substr(start, i - start));
    }
}

}  // namespace velkari::text
