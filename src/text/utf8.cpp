// UTF-8 validation and decoding with replacement, by the Unicode Standard's table of well-formed
// byte sequences (no overlongs, no surrogates, nothing above U+10FFFF). Valid runs are found by
// a vector scan where the processor has one and copied whole.
#include "text/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "text/utf8_scan.hpp"

namespace velkari::text {
namespace utf8_scan {

SequenceCheck check_sequence(const unsigned char* p, std::size_t n) noexcept {
    const unsigned char lead = p[0];
    if (lead < 0x80) return {1, 1};
    std::size_t expected;
    unsigned char second_low = 0x80, second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        expected = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        expected = 3;
        if (lead == 0xE0) second_low = 0xA0;       // no overlongs
        else if (lead == 0xED) second_high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        expected = 4;
        if (lead == 0xF0) second_low = 0x90;        // no overlongs
        else if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0, 1};
    }
    std::size_t matched = 1;
    while (matched < expected && matched < n) {
        const unsigned char byte = p[matched];
        const unsigned char low = matched == 1 ? second_low : 0x80;
        const unsigned char high = matched == 1 ? second_high : 0xBF;
        if (byte < low || byte > high) break;
        ++matched;
    }
    return {expected, matched};
}

std::size_t valid_prefix_scalar(const unsigned char* p, std::size_t n) noexcept {
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    std::size_t i = 0;
    while (i < n) {
        while (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & high_bits) break;
            i += 8;
        }
        if (i == n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const SequenceCheck check = check_sequence(p + i, n - i);
        if (check.expected == 0 || check.matched != check.expected) break;
        i += check.matched;
    }
    return i;
}

}  // namespace utf8_scan

namespace {

using utf8_scan::check_sequence;
using utf8_scan::SequenceCheck;

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Decoding checks this many bytes and copies them while they are still in cache.
constexpr std::size_t copy_window_bytes = 64 * 1024;

std::size_t valid_prefix(const unsigned char* p, std::size_t n) noexcept {
#ifdef VELKARI_HAVE_AVX2_SCAN
    static const bool has_avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (has_avx2) return utf8_scan::valid_prefix_avx2(p, n);
#endif
    return utf8_scan::valid_prefix_scalar(p, n);
}

}  // namespace

std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const std::size_t valid = valid_prefix(p, n);
    if (valid == n) return std::nullopt;
    const SequenceCheck check = check_sequence(p + valid, n - valid);
    const bool cut_off = check.expected != 0 && valid + check.matched == n;
    return Utf8Error{valid, cut_off ? 0 : check.matched};
}

void append_with_replacement(std::string& out, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    // Valid input needs exactly n more bytes; grow geometrically so that many small appends
    // stay linear.
    if (out.capacity() - out.size() < n) out.reserve(std::max(out.size() + n, 2 * out.capacity()));
    std::size_t i = 0;
    while (i < n) {
        const std::size_t window_end = std::min(n, i + copy_window_bytes);
        const std::size_t valid = valid_prefix(p + i, window_end - i);
        out.append(bytes.data() + i, valid);
        i += valid;
        if (i == window_end) continue;
        const SequenceCheck check = check_sequence(p + i, n - i);
        if (check.expected != 0 && check.matched == check.expected) {
            out.append(bytes.data() + i, check.matched);  // whole, only cut by the window
        } else {
            out.append(replacement_character);  // one maximal subpart
        }
        i += check.matched;
    }
}

std::string decode_with_replacement(std::string_view bytes) {
    std::string out;
    append_with_replacement(out, bytes);
    return out;
}

std::size_t incomplete_tail_length(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    // A lead byte can stand at most 3 bytes before the end of a cut-off sequence.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char byte = p[n - back];
        if (byte >= 0x80 && byte < 0xC0) continue;  // a continuation byte: look further back
        const SequenceCheck check = check_sequence(p + n - back, back);
        return check.expected != 0 && check.matched == back && back < check.expected ? back : 0;
    }
    return 0;
}

}  // namespace velkari::text
