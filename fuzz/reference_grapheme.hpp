// A deliberately plain extended grapheme cluster segmenter, used only as the oracle of the
// segmenter fuzz target: it reads the Unicode data files at start-up and applies the UAX #29
// rules one by one at every boundary, looking back over the whole text where a rule needs it.
// It is slow and shares nothing with the generated tables of src/text, which is the point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkari::fuzz {

class ReferenceSegmenter {
public:
    // Reads GraphemeBreakProperty.txt, emoji-data.txt and DerivedCoreProperties.txt from
    // `unicode_dir`; aborts with a message when they cannot be read.
    explicit ReferenceSegmenter(const std::string& unicode_dir);

    // Byte lengths of the clusters of `text`, which must be well-formed UTF-8.
    std::vector<std::size_t> cluster_lengths(std::string_view text) const;

    // Boundaries between code points: result[i] is true when a cluster starts at code point i
    // (i from 1 to size-1; result[0] is true).
    std::vector<bool> boundaries(const std::vector<char32_t>& code_points) const;

    // Runs the official conformance file; returns the number of failing lines.
    int conformance_failures(const std::string& unicode_dir) const;

    // A few code points of every combination of properties that occurs (Grapheme_Cluster_Break,
    // Extended_Pictographic, Indic_Conjunct_Break), spread over each combination's range: an
    // alphabet that lets a fuzzer reach every rule with short inputs.
    std::vector<std::vector<char32_t>> property_samples(std::size_t per_combination) const;

private:
    enum Break : std::uint8_t { other, cr, lf, control, extend, zwj, regional_indicator, prepend,
                                spacing_mark, l, v, t, lv, lvt };
    enum Incb : std::uint8_t { incb_none, incb_consonant, incb_extend, incb_linker };
    struct Properties {
        Break gcb = other;
        bool extended_pictographic = false;
        Incb incb = incb_none;
    };
    Properties properties(char32_t c) const;
    bool breaks_between(const std::vector<Properties>& p, std::size_t i) const;

    std::vector<Break> gcb_;  // one per code point, 0 to 10FFFF
    std::vector<bool> extended_pictographic_;
    std::vector<Incb> incb_;
};

// Decodes well-formed UTF-8 into code points (no checks: the input must be well-formed).
std::vector<char32_t> decode_utf8(std::string_view text);

// The directory of the Unicode 17.0.0 data: the copy in the repository that the fuzz binary was
// built from.
std::string unicode_data_dir();

}  // namespace velkari::fuzz
