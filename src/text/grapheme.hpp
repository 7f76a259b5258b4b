// Extended grapheme clusters (UAX #29, Unicode 17.0.0) of a UTF-8 text, front to back, as views
// into the text. The walk is inline so that a caller's visitor inlines into it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/grapheme_data.hpp"
#include "text/grapheme_rules.hpp"

namespace velkari::text {

namespace grapheme_walk {

static_assert(break_class_blocks[0] == 0, "ASCII classes are read from the first block directly");

inline std::uint8_t class_of_code_point(std::uint32_t code_point) noexcept {
    constexpr int shift = break_class_block_shift;
    constexpr std::uint32_t low_mask = (1u << shift) - 1;
    const std::uint32_t block = break_class_blocks[code_point >> shift];
    return break_class_values[block << shift | (code_point & low_mask)];
}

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
    return {class_of_code_point(code_point), length};
}

// The class of the code point that starts at q, where at least 4 bytes remain. Sequences of up
// to 3 bytes (all of the BMP) are looked up by their bytes, with no decoding and no branch on
// their length; 4-byte sequences are decoded.
inline std::uint8_t class_unchecked(const unsigned char* q) noexcept {
    if (q[0] >= 0xF0) [[unlikely]] {
        std::uint32_t code_point = (q[0] & 0x07u) << 18 | (q[1] & 0x3Fu) << 12 | (q[2] & 0x3Fu) << 6 |
                                   (q[3] & 0x3Fu);
        return class_of_code_point(code_point < 0x10FFFF ? code_point : 0x10FFFF);
    }
    const std::uint32_t block = utf8_pair_blocks[static_cast<std::uint32_t>(q[0]) << 6 | (q[1] & 0x3Fu)];
    return utf8_third_byte_classes[block << 6 | (q[2] & 0x3Fu)];
}

// For the 64 bytes at q: which start a code point (are not continuation bytes), and which are
// not ASCII; bit k stands for q[k].
struct BlockMasks {
    std::uint64_t starts;
    std::uint64_t non_ascii;
};

inline BlockMasks block_masks(const unsigned char* q) noexcept {
    std::uint64_t continuations = 0, non_ascii = 0;
#if defined(__SSE2__)
    const __m128i limit = _mm_set1_epi8(-64);  // continuation bytes are the signed bytes below -64
    for (int part = 0; part < 4; ++part) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * part));
        const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(bytes));
        const auto low = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi8(bytes, limit)));
        non_ascii |= static_cast<std::uint64_t>(high) << (16 * part);
        continuations |= static_cast<std::uint64_t>(low) << (16 * part);
    }
#else
    for (int k = 0; k < 64; ++k) {
        non_ascii |= static_cast<std::uint64_t>(q[k] >> 7) << k;
        continuations |= static_cast<std::uint64_t>((q[k] & 0xC0) == 0x80) << k;
    }
#endif
    return {~continuations, non_ascii};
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

// Visits the clusters from the cluster start `i` up to the first break in front of a block of
// 64 ASCII bytes (where the caller's ASCII path takes over) or the end of the text; returns
// where it stopped. Short ASCII runs between other characters stay in this walk.
// The text goes 64 bytes at a time: a bit mask says where its code points start, so that
// neither finding the next code point nor a change of script costs a branch, and the breaks are
// collected without branching and visited afterwards, so that breaks that come irregularly
// (marks after some letters, not others) mispredict little.
template <class Visit>
std::size_t general_walk(std::string_view text, std::size_t i, Visit& visit) {
    constexpr std::size_t block_bytes = 64;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t breaks[block_bytes];
    std::size_t start = i;
    Step step = step_at(p, n, i);
    std::uint8_t state = transitions[0][step.break_class] & state_mask;
    i += step.length;
    bool ascii_ahead = false;  // the next block is all ASCII: hand over at the next break
    // A code point that starts in a block may reach 3 bytes past it. Continuation bytes at
    // the start of a block belong to the last code point of the block before.
    while (n - i >= block_bytes + 3) {
        const BlockMasks masks = block_masks(p + i);
        if (masks.non_ascii == 0) {
            ascii_ahead = true;
            break;
        }
        std::uint64_t starts = masks.starts;
        std::size_t count = 0;
        while (starts != 0) {
            const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(starts));
            starts &= starts - 1;
            const std::uint8_t transition = transitions[state][class_unchecked(p + at)];
            breaks[count] = at;
            count += (transition & break_before) != 0;
            state = transition & state_mask;
        }
        for (std::size_t k = 0; k < count; ++k) {
            visit(std::string_view(text.data() + start, breaks[k] - start));
            start = breaks[k];
        }
        i += block_bytes;
    }
    // One code point at a time: the last bytes of the text, or up to the first break in an
    // ASCII block. `i` may stand on continuation bytes of the last code point of a block.
    while (i < n && (p[i] & 0xC0) == 0x80) ++i;
    while (i < n) {
        step = step_at(p, n, i);
        const std::uint8_t transition = transitions[state][step.break_class];
        if (transition & break_before) {
            visit(std::string_view(text.data() + start, i - start));
            start = i;
            if (ascii_ahead) return i;
        }
        state = transition & state_mask;
        i += step.length;
    }
    visit(std::string_view(text.data() + start, i - start));
    return i;
}

}  // namespace grapheme_walk

// Calls `visit(cluster)` for every cluster of `text` in order, except that runs of clusters of
// one ASCII byte each go to `visit_run(run)` whole, one cluster per byte of `run`; the clusters
// are substrings of `text` that cover it without gaps or overlap. `text` must be well-formed
// UTF-8.
template <class VisitRun, class Visit>
void for_each_cluster_and_run(std::string_view text, VisitRun&& visit_run, Visit&& visit) {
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
            const void* cr = std::memchr(p + i, '\r', run_end - i);
            const std::size_t stop = cr == nullptr ? run_end : static_cast<std::size_t>(static_cast<const unsigned char*>(cr) - p);
            if (stop > i) {
                visit_run(text.substr(i, stop - i));
                i = stop;
            }
            if (i < run_end) {  // a CR, which a LF joins
                const std::size_t length = i + 1 < n && p[i + 1] == '\n' ? 2 : 1;
                visit(text.substr(i, length));
                i += length;
            }
        }
        if (i >= n) break;

        // 2. The general walk.
        i = general_walk(text, i, visit);
    }
}

// Calls `visit(cluster)` for every cluster of `text` in order; the clusters are substrings of
// `text` that cover it without gaps or overlap. `text` must be well-formed UTF-8.
template <class Visit>
void for_each_cluster(std::string_view text, Visit&& visit) {
    for_each_cluster_and_run(
        text,
        [&](std::string_view run) {
            for (std::size_t k = 0; k < run.size(); ++k) visit(run.substr(k, 1));
        },
        visit);
}

}  // namespace velkari::text
