// The oracle segmenter: property tables filled from the data files, then the rules of UAX #29
// tried in their order at each boundary.
#include "reference_grapheme.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velkari::fuzz {
namespace {

// Splits UTF-8 text into extended grapheme clusters by means of three property tables with one
// entry per code point. The constructor fills the tables from the data files, and the const
// methods then only read them. To measure clusters, the text is decoded, each code point is turned
// into its properties, the pair rules decide each position after the first, and the start marks
// become byte lengths. The conformance check goes through the same boundary code, while the
// sampling reads the tables directly. An unreadable file or an unknown break value aborts the
// process.
constexpr std::size_t code_point_count = 0x110000;

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return std::string(s.substr(first, last - first + 1));
}

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "reference segmenter: %s\n", message.c_str());
    std::abort();
}

// Calls `visit(first, last, fields)` for every data line: the range and the ';'-separated
// fields after it, trimmed, with the comment cut off.
template <class Visit>
void for_each_data_line(const std::string& path, Visit&& visit) {
    std::ifstream in(path);
    if (!in) die("cannot read " + path);
    std::string line;
    while (std::getline(in, line)) {
        // With no '#' in the line, find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        if (trim(line).empty()) continue;
        std::vector<std::string> fields;
        std::stringstream parts(line);
        std::string field;
        while (std::getline(parts, field, ';')) fields.push_back(trim(field));
        const std::string range = fields[0];
        const auto dots = range.find("..");
        // The range is hexadecimal, either "0600..0605" or a single "00AD". Without dots,
        // substr(0, npos) takes the whole field and last equals first; both ends are inclusive.
        const auto first = static_cast<char32_t>(std::stoul(range.substr(0, dots), nullptr, 16));
        const auto last = dots == std::string::npos
                              ? first
                              : static_cast<char32_t>(std::stoul(range.substr(dots + 2), nullptr, 16));
        // Dropping the range makes fields[0] the property name or value that the visitors test.
        fields.erase(fields.begin());
        visit(first, last, fields);
    }
}

}  // namespace

std::vector<char32_t> decode_utf8(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The lead byte gives its payload bits and each later byte adds six. E2 82 AC has length
        // 3: 2, then 2 << 6 | 02 = 82, then 82 << 6 | 2C = 20AC (hex).
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length; ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += length;
    }
    return out;
}

std::string unicode_data_dir() { return std::string(VELKARI_REPO_ROOT) + "/data/unicode/17.0.0"; }

// Code points that no data line lists keep the defaults set here, so the tables have a value for
// every index.
ReferenceSegmenter::ReferenceSegmenter(const std::string& dir)
    : gcb_(code_point_count, other), extended_pictographic_(code_point_count, false),
      incb_(code_point_count, incb_none) {
    const std::pair<const char*, Break> names[] = {
        {"CR", cr}, {"LF", lf}, {"Control", control}, {"Extend", extend}, {"ZWJ", zwj},
        {"Regional_Indicator", regional_indicator}, {"Prepend", prepend},
        {"SpacingMark", spacing_mark}, {"L", l}, {"V", v}, {"T", t}, {"LV", lv}, {"LVT", lvt}};
    for_each_data_line(dir + "/GraphemeBreakProperty.txt", [&](char32_t first, char32_t last, auto& fields) {
        for (const auto& [name, value] : names) {
            if (fields[0] != name) continue;
            for (char32_t c = first; c <= last; ++c) gcb_[c] = value;
            return;
        }
        // Reached only when no name matched, since a match returns from the visitor. Stopping
        // keeps a value the enum lacks from being treated as `other`.
        die("unknown Grapheme_Cluster_Break value " + fields[0]);
    });
    for_each_data_line(dir + "/emoji-data.txt", [&](char32_t first, char32_t last, auto& fields) {
        // This file lists several properties in the same format; lines for the others are passed
        // over.
        if (fields[0] != "Extended_Pictographic") return;
        for (char32_t c = first; c <= last; ++c) extended_pictographic_[c] = true;
    });
    for_each_data_line(dir + "/DerivedCoreProperties.txt", [&](char32_t first, char32_t last, auto& fields) {
        // After the range is removed, an InCB line has two fields, the property name and its
        // value, so fields[1] is read only past this test.
        if (fields[0] != "InCB") return;
        const Incb value = fields[1] == "Consonant" ? incb_consonant
                           : fields[1] == "Extend"  ? incb_extend
                           : fields[1] == "Linker"  ? incb_linker
                                                    : incb_none;
        for (char32_t c = first; c <= last; ++c) incb_[c] = value;
    });
}

// The lookups are unchecked, so c must be below code_point_count.
ReferenceSegmenter::Properties ReferenceSegmenter::properties(char32_t c) const {
    return {gcb_[c], extended_pictographic_[c], incb_[c]};
}

// Whether a cluster boundary stands between code points i-1 and i (1 <= i < p.size()).
bool ReferenceSegmenter::breaks_between(const std::vector<Properties>& p, std::size_t i) const {
    // The first rule that matches decides, so the order of the tests matters. For example, Control
    // followed by Extend breaks, because the control tests return before the Extend test is
    // reached.
    const Break before = p[i - 1].gcb;
    const Break after = p[i].gcb;
    // GB3, GB4, GB5
    if (before == cr && after == lf) return false;
    // CR before LF has already returned, so a CR that gets here ends its cluster.
    if (before == control || before == cr || before == lf) return true;
    if (after == control || after == cr || after == lf) return true;
    // GB6, GB7, GB8
    if (before == l && (after == l || after == v || after == lv || after == lvt)) return false;
    if ((before == lv || before == v) && (after == v || after == t)) return false;
    if ((before == lvt || before == t) && after == t) return false;
    // GB9, GB9a, GB9b
    if (after == extend || after == zwj) return false;
    if (after == spacing_mark) return false;
    if (before == prepend) return false;
    // GB9c: Consonant [Extend Linker]* Linker [Extend Linker]* x Consonant
    if (p[i].incb == incb_consonant) {
        // Walks back over the Extend and Linker run before i, noting whether it holds a Linker.
        // For Consonant, Extend, Linker, Consonant with i = 3, j stops at 1, p[0] is a Consonant
        // and the two join. Without a Linker in the run this rule does not apply.
        bool linker_seen = false;
        std::size_t j = i;
        while (j > 0 && (p[j - 1].incb == incb_extend || p[j - 1].incb == incb_linker)) {
            if (p[j - 1].incb == incb_linker) linker_seen = true;
            --j;
        }
        if (linker_seen && j > 0 && p[j - 1].incb == incb_consonant) return false;
    }
    // GB11: ExtPict Extend* ZWJ x ExtPict
    if (before == zwj && p[i].extended_pictographic) {
        // j starts on the ZWJ itself and moves back over Extend. For pictograph, Extend, ZWJ,
        // pictograph with i = 3, j goes from 2 to 1 and p[0] decides.
        std::size_t j = i - 1;
        while (j > 0 && p[j - 1].gcb == extend) --j;
        if (j > 0 && p[j - 1].extended_pictographic) return false;
    }
    // GB12, GB13: an odd number of regional indicators before this one
    if (before == regional_indicator && after == regional_indicator) {
        // The run ends at i-1 and includes `before`, so it is at least 1. In four indicators the
        // runs at i = 1, 2, 3 are 1, 2, 3: join, break, join, which gives two pairs.
        std::size_t run = 0;
        for (std::size_t j = i; j > 0 && p[j - 1].gcb == regional_indicator; --j) ++run;
        if (run % 2 == 1) return false;
    }
    return true;  // GB999
}

std::vector<bool> ReferenceSegmenter::boundaries(const std::vector<char32_t>& code_points) const {
    std::vector<Properties> p;
    p.reserve(code_points.size());
    for (char32_t c : code_points) p.push_back(properties(c));
    std::vector<bool> result(code_points.size(), false);
    // Position 0 has no code point before it, so it is marked here and the loop starts at 1. Empty
    // input gives an empty result.
    if (!result.empty()) result[0] = true;
    for (std::size_t i = 1; i < p.size(); ++i) result[i] = breaks_between(p, i);
    return result;
}

std::vector<std::size_t> ReferenceSegmenter::cluster_lengths(std::string_view text) const {
    const auto code_points = decode_utf8(text);
    const auto starts = boundaries(code_points);
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < code_points.size(); ++i) {
        const char32_t c = code_points[i];
        // The width is worked out again from the value, which matches the bytes read only for
        // shortest-form UTF-8.
        const std::size_t width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        // starts[0] is true, so a length exists before back() is first used. For "e" followed by
        // U+0301, the widths 1 and 2 add up to one cluster of 3 bytes.
        if (starts[i]) lengths.push_back(0);
        lengths.back() += width;
    }
    return lengths;
}

std::vector<std::vector<char32_t>> ReferenceSegmenter::property_samples(std::size_t per_combination) const {
    // Group every scalar value by its combination of properties, in code point order.
    std::vector<int> combination_index(2 * 16 * 4, -1);
    std::vector<std::vector<char32_t>> members;
    for (char32_t c = 0; c < code_point_count; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        // Packs the three properties into one index. The largest is lvt (13), pictographic,
        // incb_linker (3): (13 * 2 + 1) * 4 + 3 = 111, within the 128 slots. New enum values must
        // keep to 16 and 4.
        const std::size_t key = (gcb_[c] * 2 + extended_pictographic_[c]) * 4 + incb_[c];
        if (combination_index[key] < 0) {
            combination_index[key] = static_cast<int>(members.size());
            members.emplace_back();
        }
        members[static_cast<std::size_t>(combination_index[key])].push_back(c);
    }
    std::vector<std::vector<char32_t>> samples;
    for (const auto& all : members) {
        std::vector<char32_t> picked;
        const std::size_t count = all.size() < per_combination ? all.size() : per_combination;
        // Takes evenly spaced members, beginning with the first: 10 members and a count of 3 give
        // indexes 0, 3 and 6. A count of 0 skips the loop, and so the division.
        for (std::size_t k = 0; k < count; ++k) picked.push_back(all[k * all.size() / count]);
        samples.push_back(std::move(picked));
    }
    return samples;
}

int ReferenceSegmenter::conformance_failures(const std::string& dir) const {
    std::ifstream in(dir + "/GraphemeBreakTest.txt");
    if (!in) die("cannot read " + dir + "/GraphemeBreakTest.txt");
    int failures = 0;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        std::vector<char32_t> code_points;
        std::vector<bool> expected;
        std::stringstream words(line);
        std::string word;
        // Holds the latest mark until the next code point records it. "÷ 0020 × 0308 ÷" gives
        // true, false; the closing mark has no code point after it and is not recorded.
        bool break_pending = false;
        while (words >> word) {
            if (word == "\xC3\xB7") {  // DIVISION SIGN: a break
                break_pending = true;
            } else if (word == "\xC3\x97") {  // MULTIPLICATION SIGN: no break
                break_pending = false;
            } else {
                code_points.push_back(static_cast<char32_t>(std::stoul(word, nullptr, 16)));
                expected.push_back(break_pending);
            }
        }
        // Both vectors have one entry per code point, so a line counts as one failure however many
        // positions differ.
        if (boundaries(code_points) != expected) ++failures;
    }
    return failures;
}

}  // namespace velkari::fuzz
