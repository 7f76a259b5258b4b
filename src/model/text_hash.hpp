// A keyed hash for maps whose text keys come from outside (training text, model files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkari::model {

// SipHash-1-3 with a 128-bit key. Written here rather than taken from a library because the
// standard library's string hash is unkeyed (collisions can be forced with crafted text) and the
// build must not depend on any system library. Every hasher draws its own key, so two maps with
// the same entries iterate in different orders; nothing observable may depend on that order.
class KeyedTextHash {
public:
    using is_transparent = void;

    KeyedTextHash();  // a fresh key from the thread's generator, seeded by the OS random source
    std::size_t operator()(std::string_view text) const noexcept;
    std::size_t operator()(const std::string& text) const noexcept {
        return (*this)(std::string_view(text));
    }
    // Equal only for copies of one hasher: every map's hasher draws its own key.
    friend bool operator==(const KeyedTextHash&, const KeyedTextHash&) = default;

private:
    std::uint64_t key0_;
    std::uint64_t key1_;
};

}  // namespace velkari::model
