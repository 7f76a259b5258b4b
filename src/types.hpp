// Token ids, ordered pairs of them and pair counts: the vocabulary shared by every part of the core.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace velkari {

// Ids are 16 bits wide: a model holds at most 65,536 tokens. Id 0 is the out-of-vocabulary token.
using TokenId = std::uint16_t;
inline constexpr std::size_t token_id_limit = 65536;

// An ordered pair: (a, b) and (b, a) are different keys. `key()` packs it into 32 bits, which is
// also the pair's place in the fixed order used to break ties (smaller key first).
struct TokenPair {
    TokenId left = 0;
    TokenId right = 0;

    constexpr std::uint32_t key() const noexcept {
        return static_cast<std::uint32_t>(left) << 16 | right;
    }
    static constexpr TokenPair from_key(std::uint32_t key) noexcept {
        return {static_cast<TokenId>(key >> 16), static_cast<TokenId>(key & 0xFFFF)};
    }
    friend constexpr bool operator==(TokenPair, TokenPair) noexcept = default;
    friend constexpr auto operator<=>(TokenPair, TokenPair) noexcept = default;
};

// 2^64 divided by the golden ratio: multiplying by it spreads consecutive keys over the high
// bits, which index the tables of pairs and short clusters (Fibonacci hashing).
inline constexpr std::uint64_t fibonacci_multiplier = 0x9E3779B97F4A7C15ull;

// Pair keys are not outside input an attacker can shape into collisions cheaply enough to matter
// (at most 2^32 of them, spread by a multiplicative mix), so no keyed hash is needed here.
struct TokenPairHash {
    std::size_t operator()(TokenPair pair) const noexcept {
        std::uint64_t x = pair.key();
        x *= fibonacci_multiplier;
        return static_cast<std::size_t>(x ^ (x >> 29));
    }
};

using PairCounts = std::unordered_map<TokenPair, std::uint32_t, TokenPairHash>;

}  // namespace velkari
