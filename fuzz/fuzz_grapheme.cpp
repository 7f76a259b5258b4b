// The grapheme segmenter against the plain rule-by-rule oracle of reference_grapheme.cpp, which
// is checked against the official conformance file before fuzzing starts. (A differential test
// against a Python regex engine's \X would report that engine's own Unicode version gaps.)
//
// The first input byte picks how the rest becomes text:
//   0: the bytes themselves, decoded with replacement;
//   1: each byte names a code point from a small alphabet holding samples of every combination
//      of break properties, so that short inputs reach every rule and every rule pair;
//   2: every three bytes are one code point (any scalar value).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "reference_grapheme.hpp"
#include "text/grapheme.hpp"
#include "text/utf8.hpp"

namespace {

const velkari::fuzz::ReferenceSegmenter* oracle = nullptr;
std::vector<char32_t> alphabet;

std::string make_text(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {};
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string text;
    switch (data[0] % 3) {
        case 0: return velkari::text::decode_with_replacement(rest);
        case 1:
            for (unsigned char byte : rest) velkari::fuzz::append_code_point(text, alphabet[byte % alphabet.size()]);
            return text;
        default:
            for (std::size_t i = 0; i + 3 <= rest.size(); i += 3) {
                char32_t c = (static_cast<unsigned char>(rest[i]) | static_cast<unsigned char>(rest[i + 1]) << 8 |
                              static_cast<unsigned char>(rest[i + 2]) << 16) % 0x110000;
                if (c >= 0xD800 && c <= 0xDFFF) c -= 0x800;
                velkari::fuzz::append_code_point(text, c);
            }
            return text;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = velkari::fuzz::unicode_data_dir();
    static const velkari::fuzz::ReferenceSegmenter segmenter(dir);
    if (const int failures = segmenter.conformance_failures(dir); failures != 0) {
        std::fprintf(stderr, "the oracle fails %d conformance cases\n", failures);
        std::abort();
    }
    oracle = &segmenter;
    // Interleave the samples so that the low byte values already cover every combination.
    const auto samples = segmenter.property_samples(8);
    for (std::size_t k = 0; k < 8; ++k) {
        for (const auto& group : samples) {
            if (k < group.size()) alphabet.push_back(group[k]);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = make_text(data, size);
    const std::vector<std::size_t> expected = oracle->cluster_lengths(text);

    std::vector<std::size_t> got;
    std::size_t covered = 0;
    velkari::text::for_each_cluster(text, [&](std::string_view cluster) {
        FUZZ_CHECK(!cluster.empty());
        FUZZ_CHECK(cluster.data() == text.data() + covered);  // contiguous, no gaps, no overlap
        covered += cluster.size();
        got.push_back(cluster.size());
    });
    FUZZ_CHECK(covered == text.size());
    if (got != expected) {
        std::fprintf(stderr, "text: %s\n", velkari::fuzz::hex(text, 200).c_str());
        std::string lengths;
        for (auto n : expected) lengths += std::to_string(n) + " ";
        std::fprintf(stderr, "expected cluster lengths: %s\n", lengths.c_str());
        lengths.clear();
        for (auto n : got) lengths += std::to_string(n) + " ";
        std::fprintf(stderr, "got cluster lengths:      %s\n", lengths.c_str());
    }
    FUZZ_CHECK(got == expected);
    return 0;
}
