// UTF-8 validation and decoding with replacement, by the Unicode Standard's table of well-formed
// byte sequences (no overlongs, no surrogates, nothing above U+10FFFF).
#include "text/utf8.hpp"

#include <cstdint>

namespace velkari::text {
namespace {

// Length of the longest prefix of a well-formed sequence starting at `p` (at most `n` bytes
// available): equal to the full sequence length when complete, less when ill-formed or cut off.
struct SequenceCheck {
    std::size_t expected;  // full length implied by the lead byte, 0 for an invalid lead
    std::size_t matched;   // bytes that fit the table, at least 1
};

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

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

}  // namespace

std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const SequenceCheck check = check_sequence(p + i, n - i);
        if (check.expected != 0 && check.matched == check.expected) {
            i += check.matched;
            continue;
        }
        const bool cut_off = check.expected != 0 && i + check.matched == n;
        return Utf8Error{i, cut_off ? 0 : check.matched};
    }
    return std::nullopt;
}

void append_with_replacement(std::string& out, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    std::size_t run_start = 0;  // well-formed bytes not yet copied
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const SequenceCheck check = check_sequence(p + i, n - i);
        if (check.expected != 0 && check.matched == check.expected) {
            i += check.matched;
            continue;
        }
        out.append(bytes.data() + run_start, i - run_start);
        out.append(replacement_character);
        i += check.matched;
        run_start = i;
    }
    out.append(bytes.data() + run_start, n - run_start);
}

std::string decode_with_replacement(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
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
        if (byte < 0xC2) return 0;
        const SequenceCheck check = check_sequence(p + n - back, back);
        return check.matched == back && check.matched < check.expected ? back : 0;
    }
    return 0;
}

}  // namespace velkari::text
