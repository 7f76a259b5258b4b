// The packed form: the magic "VKCOUNT1"; the counted bytes and texts (u64 each); then the pieces
// and the texts, each as an entry count (u64) and entries of a length (u32), a count (u64) and the
// text's bytes. Integers are little-endian.
#include "learn/packed_counts.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fault.hpp"
#include "text/utf8.hpp"

namespace velkari::learn {
namespace {

constexpr std::string_view magic = "VKCOUNT1";

void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_section(std::string& out, const TextCounts& counts) {
    std::vector<const TextCounts::value_type*> sorted;
    sorted.reserve(counts.size());
    for (const auto& entry : counts) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    put(out, sorted.size(), 8);
    for (const auto* entry : sorted) {
        put(out, entry->first.size(), 4);
        put(out, entry->second, 8);
        out += entry->first;
    }
}

// Reads the packed bytes front to back; every read is checked against what is left.
class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    std::uint64_t number(int bytes) {
        need(static_cast<std::size_t>(bytes));
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value |= std::uint64_t{static_cast<unsigned char>(rest_[i])} << (8 * i);
        rest_.remove_prefix(static_cast<std::size_t>(bytes));
        return value;
    }
    std::string_view text(std::size_t size) {
        need(size);
        const std::string_view out = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return out;
    }
    bool done() const noexcept { return rest_.empty(); }

private:
    void need(std::size_t size) const {
        if (rest_.size() < size) fail("packed counts: cut short");
    }
    std::string_view rest_;
};

void add_checked(std::uint64_t& total, std::uint64_t count) {
    if (total > UINT64_MAX - count) fail("packed counts: a count passes 2^64");
    total += count;
}

void read_section(Reader& reader, TextCounts& into) {
    const std::uint64_t entries = reader.number(8);
    for (std::uint64_t i = 0; i < entries; ++i) {
        const auto size = static_cast<std::size_t>(reader.number(4));
        const std::uint64_t count = reader.number(8);
        const std::string_view text = reader.text(size);
        if (count == 0) fail("packed counts: a count of 0");
        if (text::validate_utf8(text)) fail("packed counts: a text that is not well-formed UTF-8");
        add_checked(into[std::string(text)], count);
    }
}

}  // namespace

std::string pack_counts(const CorpusCounts& counts) {
    std::string out(magic);
    put(out, counts.bytes, 8);
    put(out, counts.text_count, 8);
    put_section(out, counts.pieces);
    put_section(out, counts.texts);
    return out;
}

void add_packed_counts(std::string_view packed, CorpusCounts& counts) {
    // 1. Read it whole into counts of its own, so that a refusal leaves `counts` as it was.
    if (!packed.starts_with(magic)) fail("packed counts: not packed counts (no VKCOUNT1 at the start)");
    Reader reader(packed.substr(magic.size()));
    CorpusCounts read;
    read.bytes = reader.number(8);
    read.text_count = reader.number(8);
    read_section(reader, read.pieces);
    read_section(reader, read.texts);
    if (!reader.done()) fail("packed counts: bytes after the end");
    // 2. Check the sums, then add.
    std::uint64_t bytes = counts.bytes;
    std::uint64_t text_count = counts.text_count;
    add_checked(bytes, read.bytes);
    add_checked(text_count, read.text_count);
    for (auto* section : {&read.pieces, &read.texts}) {
        const TextCounts& into = section == &read.pieces ? counts.pieces : counts.texts;
        for (const auto& [text, count] : *section) {
            const auto found = into.find(text);
            std::uint64_t total = found == into.end() ? 0 : found->second;
            add_checked(total, count);
        }
    }
    counts.bytes = bytes;
    counts.text_count = text_count;
    for (auto& [text, count] : read.pieces) counts.pieces[text] += count;
    for (auto& [text, count] : read.texts) counts.texts[text] += count;
}

}  // namespace velkari::learn
