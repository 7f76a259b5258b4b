// Longest valid UTF-8 prefix with AVX2: each byte is classified by three 16-entry table
// look-ups on the nibbles of itself and the byte before it, and the 3rd and 4th bytes of long
// sequences by a comparison of the bytes two and three back (Keiser and Lemire, "Validating
// UTF-8 in less than one instruction per byte", 2021). A step only says whether its 64 bytes
// hold an error; the scalar check then finds exactly where, from the last character boundary.
#include "text/utf8_scan.hpp"

#ifdef VELKARI_HAVE_AVX2_SCAN

#include <immintrin.h>

#include <array>
#include <cstdint>

namespace velkari::text::utf8_scan {
namespace {

// Error kinds of a (previous byte, current byte) pair; a pair is ill-formed when the three
// look-ups share a bit. Nine kinds share the eight bits of a byte: too_large_1000 and overlong_4
// (F5..FF or F0, then 80..8F) take the same bit, since both are errors and their lead bytes
// differ only in the low nibble, whose table gives that bit to F0 and F5..FF and to nothing else
// of the F row; the shared bit therefore flags exactly the union of the two.
constexpr std::uint8_t too_short = 1 << 0;       // a lead byte, then no continuation byte
constexpr std::uint8_t too_long = 1 << 1;        // ASCII, then a continuation byte
constexpr std::uint8_t overlong_3 = 1 << 2;      // E0 80..9F
constexpr std::uint8_t too_large = 1 << 3;       // F4 90..BF, or F5..FF then a continuation
constexpr std::uint8_t surrogate = 1 << 4;       // ED A0..BF
constexpr std::uint8_t overlong_2 = 1 << 5;      // C0 or C1, then a continuation
constexpr std::uint8_t too_large_1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t overlong_4 = 1 << 6;      // F0 80..8F
constexpr std::uint8_t two_continuations = 1 << 7;  // legal only as the 3rd or 4th byte
constexpr std::uint8_t carry = too_short | too_long | two_continuations;

using NibbleTable = std::array<std::uint8_t, 16>;

// A 16-entry table in both 128-bit lanes, as _mm256_shuffle_epi8 looks up within each lane. The
// entries are bytes, not the chars that _mm256_setr_epi8 takes, since most of them exceed 127.
__attribute__((target("avx2"))) inline __m256i in_both_lanes(const NibbleTable& table) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())));
}

__attribute__((target("avx2"))) inline __m256i nibble_lookup(__m256i table, __m256i nibbles) {
    return _mm256_shuffle_epi8(table, nibbles);
}

// The input shifted back by N bytes, the last N bytes of `previous` shifted in.
template <int N>
__attribute__((target("avx2"))) inline __m256i shifted_back(__m256i input, __m256i previous) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline __m256i errors_of(__m256i input, __m256i previous) {
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    static constexpr NibbleTable byte_1_high_table_bytes = {
        too_long, too_long, too_long, too_long, too_long, too_long, too_long, too_long,
        two_continuations, two_continuations, two_continuations, two_continuations,
        too_short | overlong_2, too_short, too_short | overlong_3 | surrogate,
        too_short | too_large | too_large_1000 | overlong_4};
    const __m256i byte_1_high_table = in_both_lanes(byte_1_high_table_bytes);
    static constexpr NibbleTable byte_1_low_table_bytes = {
        carry | overlong_3 | overlong_2 | overlong_4, carry | overlong_2, carry, carry,
        carry | too_large, carry | too_large | too_large_1000, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000 | surrogate, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000};
    const __m256i byte_1_low_table = in_both_lanes(byte_1_low_table_bytes);
    static constexpr NibbleTable byte_2_high_table_bytes = {
        too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short,
        too_long | overlong_2 | two_continuations | overlong_3 | too_large_1000 | overlong_4,
        too_long | overlong_2 | two_continuations | overlong_3 | too_large,
        too_long | overlong_2 | two_continuations | surrogate | too_large,
        too_long | overlong_2 | two_continuations | surrogate | too_large,
        too_short, too_short, too_short, too_short};
    const __m256i byte_2_high_table = in_both_lanes(byte_2_high_table_bytes);

    const __m256i previous_1 = shifted_back<1>(input, previous);
    const __m256i byte_1_high =
        nibble_lookup(byte_1_high_table, _mm256_and_si256(_mm256_srli_epi16(previous_1, 4), low_nibble));
    const __m256i byte_1_low = nibble_lookup(byte_1_low_table, _mm256_and_si256(previous_1, low_nibble));
    const __m256i byte_2_high =
        nibble_lookup(byte_2_high_table, _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);

    // Where a lead byte two or three back asks for a continuation byte here, two_continuations
    // is required; anywhere else it is an error.
    const __m256i third = _mm256_subs_epu8(shifted_back<2>(input, previous), _mm256_set1_epi8(0xE0 - 0x80));
    const __m256i fourth = _mm256_subs_epu8(shifted_back<3>(input, previous), _mm256_set1_epi8(0xF0 - 0x80));
    const __m256i required = _mm256_and_si256(_mm256_or_si256(third, fourth),
                                              _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(required, special);
}

// Nonzero where the last three bytes begin a sequence that would need more bytes.
__attribute__((target("avx2"))) inline __m256i incomplete_at_end(__m256i input) {
    const __m256i limits = _mm256_setr_epi8(
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    return _mm256_subs_epu8(input, limits);
}

// Where the scalar check resumes: p[0, i) is known valid but for its last character, which the
// vector step may have flagged only as "open at the end" (a sequence cut off, or a lead byte
// that no sequence starts with), so that character is checked again unless it is whole.
std::size_t resume_point(const unsigned char* p, std::size_t i) noexcept {
    std::size_t back = 1;
    while (back < 4 && back < i && (p[i - back] & 0xC0) == 0x80) ++back;
    if (back > i) return i;
    const std::size_t lead = i - back;
    const SequenceCheck check = check_sequence(p + lead, back);
    return check.expected == back && check.matched == back ? i : lead;
}

}  // namespace

__attribute__((target("avx2"))) std::size_t valid_prefix_avx2(const unsigned char* p,
                                                               std::size_t n) noexcept {
    __m256i previous = _mm256_setzero_si256();
    __m256i pending = _mm256_setzero_si256();  // a sequence cut off at the end of the last step
    std::size_t i = 0;
    for (; n - i >= 64; i += 64) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        const __m256i any = _mm256_or_si256(low, high);
        __m256i error;
        if (_mm256_movemask_epi8(any) == 0) {
            error = pending;  // all ASCII: only a sequence left open before is wrong
            pending = _mm256_setzero_si256();
        } else {
            error = _mm256_or_si256(errors_of(low, previous), errors_of(high, low));
            pending = incomplete_at_end(high);
        }
        if (!_mm256_testz_si256(error, error)) break;
        previous = high;
    }
    const std::size_t start = resume_point(p, i);
    return start + valid_prefix_scalar(p + start, n - start);
}

}  // namespace velkari::text::utf8_scan

#endif  // VELKARI_HAVE_AVX2_SCAN
