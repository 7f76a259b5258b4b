// SipHash-1-3 and the per-thread key source of KeyedTextHash.
#include "model/text_hash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace velkari::model {
namespace {

// Hashes text under a key that stays fixed for the life of a hasher. The constructor draws both
// key halves from a thread-local generator, so the system is asked for randomness once per thread
// and no lock is needed. The call operator mixes the key into four state words, absorbs the text
// eight bytes at a time, adds a last word made of the remaining bytes and the length, and folds
// the state into one value.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

// splitmix64: spreads one random seed over the keys of many hashers.
std::uint64_t next_key(std::uint64_t& state) noexcept {
    // The increment is odd, so the state passes through all 2^64 values before one repeats.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t os_random_seed() noexcept {
    std::uint64_t seed = 0;
    std::size_t filled = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&seed);
    while (filled < sizeof seed) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop
        // then asks again for the rest.
        const ssize_t got = getrandom(bytes + filled, sizeof seed - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // No entropy source: fall back to the clock rather than fail every map creation.
            seed ^= static_cast<std::uint64_t>(std::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&seed);
            break;
        }
    }
    return seed;
}

}  // namespace

KeyedTextHash::KeyedTextHash() {
    thread_local std::uint64_t state = os_random_seed();
    key0_ = next_key(state);
    key1_ = next_key(state);
}

std::size_t KeyedTextHash::operator()(std::string_view text) const noexcept {
    SipState s{key0_ ^ 0x736f6d6570736575ull, key1_ ^ 0x646f72616e646f6dull,
               key0_ ^ 0x6c7967656e657261ull, key1_ ^ 0x7465646279746573ull};
    // Unsigned bytes matter for the tail: a signed byte of 0x80 or more would sign-extend over the
    // higher bytes of the last word.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Rounds down to a multiple of 8: for n = 13 it is 8, leaving one full word and five tail
    // bytes.
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m;
        std::memcpy(&m, p + i, 8);  // little-endian machines only, as the model file is
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // The top byte holds the length modulo 256. At most seven tail bytes fill the bytes below it,
    // so they never overlap, and texts differing only in trailing NULs within the tail still give
    // different last words.
    std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t i = whole; i < n; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    // Three closing rounds, against one per absorbed word, are the 3 and the 1 in the name
    // SipHash-1-3.
    s.round();
    s.round();
    s.round();
    return static_cast<std::size_t>(s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

}  // namespace velkari::model
