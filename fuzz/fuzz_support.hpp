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
