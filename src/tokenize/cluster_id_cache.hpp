// Remembered ids of short clusters: most clusters of a text are a few bytes long and repeat, so
// most of them are answered without the keyed string hash and the map.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "model/data.hpp"
#include "text/grapheme.hpp"
#include "types.hpp"

namespace velkari::tokenize {

// Single ASCII bytes have a table of their own; other clusters of up to 8 bytes go through a
// direct-mapped cache keyed by their bytes; longer ones are always looked up. An entry holds
// whatever `look_up` answered for its cluster: an id, or `absent`.
//
// Entries carry the generation in which they were made, so forgetting everything is one
// increment, not a pass over the table.
class ClusterIdCache {
public:
    static constexpr std::int32_t absent = -1;

    ClusterIdCache() : entries_(std::size_t{1} << index_bits) {}

    // Keeps what was remembered only if it came from this same map, unchanged since. A map that
    // took the place of a freed one at the same address has a hasher of its own (every map's
    // hasher draws its key), and the maps only ever gain keys, so the address, the size and the
    // hasher tell the maps apart; an "oov" that changes its value is not remembered here.
    void remember_for(const model::UnicodeLookup& unicode_lookup) {
        const Source source{&unicode_lookup, unicode_lookup.size(), unicode_lookup.hash_function()};
        if (source == source_) return;
        source_ = source;
        forget();
    }

    void forget() {
        if (++generation_ == generation_limit) {  // start over on a cleared table
            for (Entry& entry : entries_) entry.tag = 0;
            for (AsciiEntry& entry : ascii_) entry.generation = 0;
            generation_ = 1;
        }
    }

    // The id of the cluster of one ASCII byte, `cluster[0]`.
    template <class LookUp>
    std::int32_t ascii(std::string_view cluster, LookUp&& look_up) {
        AsciiEntry& entry = ascii_[static_cast<unsigned char>(cluster[0])];
        if (entry.generation != generation_) entry = {generation_, look_up(cluster)};
        return entry.id;
    }

    // The id of `cluster`: remembered, or `look_up(cluster)`, which is remembered.
    template <class LookUp>
    std::int32_t operator()(std::string_view cluster, LookUp&& look_up) {
        const std::size_t length = cluster.size();
        if (length == 1 && static_cast<unsigned char>(cluster[0]) < 0x80) return ascii(cluster, look_up);
        if (length > sizeof(std::uint64_t)) return look_up(cluster);
        std::uint64_t bytes = 0;
        std::memcpy(&bytes, cluster.data(), length);
        return short_cluster(cluster, bytes, look_up);
    }

    // The same for a cluster of 2 to 8 bytes whose bytes the caller has read already: `bytes`
    // holds them as `std::memcpy` of the cluster into a zeroed number would. A caller that can
    // read 8 bytes at once saves the copy of a length known only when the program runs.
    template <class LookUp>
    std::int32_t short_cluster(std::string_view cluster, std::uint64_t bytes, LookUp&& look_up) {
        const std::size_t length = cluster.size();
        const std::uint32_t tag = generation_ << length_bits | static_cast<std::uint32_t>(length);
        Entry& entry = entries_[((bytes + length) * fibonacci_multiplier) >> (64 - index_bits)];
        if (entry.tag != tag || entry.bytes != bytes) entry = {bytes, tag, look_up(cluster)};
        return entry.id;
    }

    // Calls `visit(id)` for every cluster of `text` in order, with the remembered or looked-up
    // id (or `absent`); runs of one-byte ASCII clusters go through the ASCII table in one loop.
    template <class LookUp, class Visit>
    void map_text(std::string_view text, LookUp&& look_up, Visit&& visit) {
        text::for_each_cluster_and_run(
            text,
            [&](std::string_view run) {
                for (std::size_t k = 0; k < run.size(); ++k) visit(ascii(run.substr(k, 1), look_up));
            },
            [&](std::string_view cluster) { visit((*this)(cluster, look_up)); });
    }

private:
    static constexpr unsigned index_bits = 14;

    // An entry's tag is its generation and the cluster's length (1 to 8), so that an entry
    // takes 16 bytes: the whole table stays within 256 KiB.
    static constexpr unsigned length_bits = 4;
    static constexpr std::uint32_t generation_limit = std::uint32_t{1} << (32 - length_bits);

    struct Entry {
        std::uint64_t bytes = 0;
        std::uint32_t tag = 0;
        std::int32_t id = absent;
    };
    struct AsciiEntry {
        std::uint32_t generation = 0;
        std::int32_t id = absent;
    };
    struct Source {
        const model::UnicodeLookup* map = nullptr;
        std::size_t size = 0;
        model::KeyedTextHash hasher;
        bool operator==(const Source&) const = default;
    };

    std::vector<Entry> entries_;
    std::array<AsciiEntry, 128> ascii_{};
    std::uint32_t generation_ = 1;
    Source source_;
};

}  // namespace velkari::tokenize
