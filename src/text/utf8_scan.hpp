// Internal to the UTF-8 layer: the scalar sequence check and the scans for the longest valid
// prefix that utf8.cpp picks between.
#pragma once

#include <cstddef>

namespace velkari::text::utf8_scan {

// The sequence at p (n >= 1 bytes available), checked against the Unicode Standard's table of
// well-formed byte sequences.
struct SequenceCheck {
    std::size_t expected;  // full length implied by the lead byte, 0 for a byte no sequence starts with
    std::size_t matched;   // bytes that fit the table, at least 1; equal to `expected` when whole
};

SequenceCheck check_sequence(const unsigned char* p, std::size_t n) noexcept;

// The length of the longest prefix of p[0, n) made of whole well-formed sequences.
std::size_t valid_prefix_scalar(const unsigned char* p, std::size_t n) noexcept;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELKARI_HAVE_AVX2_SCAN 1
// The same with AVX2 vectors, 64 bytes a step; only to be called when the processor has AVX2.
std::size_t valid_prefix_avx2(const unsigned char* p, std::size_t n) noexcept;
#endif

}  // namespace velkari::text::utf8_scan
