// The whole-corpus learner: a model of exactly the asked number of tokens (or as many as the text
// gives), from the counts of distinct pieces. Base symbols are the 256 byte tokens and every
// multi-byte grapheme cluster seen often enough; merges are learned most frequent pair first,
// never learned again, with ids rising in learning order, so that the rank-order encoding within
// the same pieces gives exactly the segmentation the learner ended with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "learn/pair_table.hpp"
#include "learn/piece_counts.hpp"
#include "model/data.hpp"
#include "text/pieces.hpp"
#include "types.hpp"

namespace velkari::learn {

struct Settings {
    std::size_t vocab_size = 0;         // tokens wanted, oov and the byte tokens included
    std::size_t transition = 0;         // from this many tokens merges may cross pieces; >= vocab_size: never
    std::uint64_t min_cluster_count = 50;
    text::PieceRule rule = text::PieceRule::words1;
};

inline constexpr std::size_t byte_tokens = 256;
inline constexpr std::size_t base_min_tokens = 1 + byte_tokens;  // oov and the byte tokens

class Learner {
public:
    // Takes the counts (pieces, and texts when the settings cross pieces); builds the base.
    Learner(CorpusCounts counts, const Settings& settings);

    // Learns up to `merges` more merges; returns false once no more can be learned (the target
    // reached, or no pair left).
    bool step(std::size_t merges);

    std::size_t tokens() const noexcept { return token_bytes_.size(); }
    std::size_t clusters() const noexcept { return clusters_; }
    std::size_t target() const noexcept { return settings_.vocab_size; }
    bool crossed() const noexcept { return crossed_; }

    // The model as it stands: `lookup`, `merges`, `unicode_lookup` with the pieces key.
    model::Data model() const;

    // The segmentation of every distinct unit (piece, or text once across pieces) with its count,
    // for the tests: each unit's bytes, then its token ids.
    struct Unit {
        std::string text;
        std::vector<TokenId> ids;
        std::uint64_t count;
    };
    std::vector<Unit> segmentation() const;

private:
    struct Word {
        std::vector<TokenId> ids;
        std::uint64_t count;
    };
    struct Candidate {
        std::uint64_t count;
        std::uint32_t key;
    };
    // The tie rule: the greater count first; between equal counts, the smaller (left, right) ids.
    struct Later {
        bool operator()(const Candidate& a, const Candidate& b) const noexcept {
            return a.count != b.count ? a.count < b.count : a.key > b.key;
        }
    };

    void make_base(const TextCounts& pieces);
    std::vector<TokenId> base_ids(std::string_view text) const;
    void index_words();
    void merge(TokenPair pair, TokenId merged_id);
    void cross_pieces();

    Settings settings_;
    CorpusCounts counts_;
    std::vector<std::string> token_bytes_;  // by id
    std::unordered_set<std::string> known_bytes_;
    std::unordered_map<std::string, TokenId> cluster_ids_;  // multi-byte clusters with an id
    std::size_t clusters_ = 0;
    std::vector<std::pair<TokenPair, TokenId>> merges_;  // in learning order
    std::vector<std::string> unit_texts_;
    std::vector<Word> words_;
    PairTable pairs_;
    std::priority_queue<Candidate, std::vector<Candidate>, Later> queue_;
    std::vector<std::uint32_t> word_stamp_;
    std::uint32_t stamp_ = 0;
    bool crossed_ = false;
    bool done_ = false;
};

}  // namespace velkari::learn
