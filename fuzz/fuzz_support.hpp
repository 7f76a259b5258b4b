// Small helpers shared by the fuzz targets: a check that aborts with a message (so libFuzzer
// records the input as a crash), and hex dumps for the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/data.hpp"

namespace velkari::fuzz {

[[noreturn]] inline void failed_check(const char* what, const char* file, int line) {
    std::fprintf(stderr, "\n%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

inline std::string hex(std::string_view bytes, std::size_t limit = 64) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
        out += ' ';
    }
    if (bytes.size() > limit) out += "...";
    return out;
}

// The UTF-8 bytes of one code point (any value up to U+10FFFF, surrogates included).
inline void append_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Whether two records hold the same three maps.
inline bool same_model(const model::Data& a, const model::Data& b) {
    if (a.lookup.size() != b.lookup.size() || a.merges != b.merges || a.unicode_lookup != b.unicode_lookup) {
        return false;
    }
    bool same = true;
    a.lookup.for_each([&](TokenId id, std::string_view value) {
        const std::string* other = b.lookup.find(id);
        same = same && other && *other == value;
    });
    return same;
}

}  // namespace velkari::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::velkari::fuzz::failed_check(#condition, __FILE__, __LINE__))
