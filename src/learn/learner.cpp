// The whole-corpus learner: base symbols, the incremental pair counts over distinct units, and
// the move across pieces.
#include "learn/learner.hpp"

#include <algorithm>
#include <utility>

#include "fault.hpp"
#include "text/grapheme.hpp"
#include "tokenize/ranked_encoder.hpp"
#include "tokenize/ranked_pieces.hpp"

namespace velkari::learn {

Learner::Learner(CorpusCounts counts, const Settings& settings) : settings_(settings), counts_(std::move(counts)) {
    if (settings_.vocab_size < base_min_tokens || settings_.vocab_size > token_id_limit) {
        fail("the vocabulary size must be between 257 and 65536");
    }
    make_base(counts_.pieces);
    unit_texts_.reserve(counts_.pieces.size());
    words_.reserve(counts_.pieces.size());
    for (auto& [piece, count] : counts_.pieces) {
        unit_texts_.push_back(piece);
        words_.push_back({base_ids(piece), count});
    }
    counts_.pieces = {};
    index_words();
    if (tokens() >= settings_.transition && settings_.transition < settings_.vocab_size) cross_pieces();
}

// 1. oov (id 0, no bytes) and the byte tokens 1..256; 2. every multi-byte cluster seen at least
// `min_cluster_count` times, the most frequent first (equal counts: by their bytes), as many as
// the vocabulary has room for.
void Learner::make_base(const TextCounts& pieces) {
    token_bytes_.emplace_back();
    for (unsigned byte = 0; byte < byte_tokens; ++byte) {
        token_bytes_.emplace_back(1, static_cast<char>(byte));
        known_bytes_.insert(token_bytes_.back());
    }
    std::unordered_map<std::string_view, std::uint64_t> seen;
    for (const auto& [piece, count] : pieces) {
        text::for_each_cluster(piece, [&](std::string_view cluster) {
            if (cluster.size() > 1) seen[cluster] += count;
        });
    }
    std::vector<std::pair<std::uint64_t, std::string_view>> frequent;
    for (const auto& [cluster, count] : seen) {
        if (count >= settings_.min_cluster_count) frequent.emplace_back(count, cluster);
    }
    std::sort(frequent.begin(), frequent.end(),
              [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    const std::size_t room = settings_.vocab_size - tokens();
    if (frequent.size() > room) frequent.resize(room);
    for (const auto& [count, cluster] : frequent) {
        cluster_ids_.emplace(std::string(cluster), static_cast<TokenId>(tokens()));
        token_bytes_.emplace_back(cluster);
        known_bytes_.emplace(cluster);
    }
    clusters_ = frequent.size();
}

// A text as base ids: a cluster with an id, else its bytes.
std::vector<TokenId> Learner::base_ids(std::string_view text) const {
    std::vector<TokenId> ids;
    ids.reserve(text.size());
    text::for_each_cluster(text, [&](std::string_view cluster) {
        if (cluster.size() > 1) {
            if (const auto found = cluster_ids_.find(std::string(cluster)); found != cluster_ids_.end()) {
                ids.push_back(found->second);
                return;
            }
        }
        for (const char byte : cluster) ids.push_back(static_cast<TokenId>(1 + static_cast<unsigned char>(byte)));
    });
    return ids;
}

void Learner::index_words() {
    pairs_ = {};
    queue_ = {};
    word_stamp_.assign(words_.size(), 0);
    stamp_ = 0;
    for (std::uint32_t word = 0; word < words_.size(); ++word) {
        const auto& ids = words_[word].ids;
        for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
            const std::uint32_t key = TokenPair{ids[i], ids[i + 1]}.key();
            pairs_.count(key) += static_cast<std::int64_t>(words_[word].count);
            auto& units = pairs_.units(key);
            if (units.empty() || units.back() != word) units.push_back(word);
        }
    }
    pairs_.for_each([&](std::uint32_t key, std::int64_t count) { queue_.push({static_cast<std::uint64_t>(count), key}); });
}

// Rewrites every occurrence of `pair`, left to right without overlap, as `merge_pair` does, and
// updates the counts of only the pairs that change: those of each run of occurrences (a run: one
// occurrence right after another, "a b a b") and of its two neighbours. A unit long as a page
// costs a scan per merge that touches it, and table updates only where it changes.
void Learner::merge(TokenPair pair, TokenId merged_id) {
    const std::uint32_t key = pair.key();
    if (pairs_.find(key) == nullptr) return;
    const std::vector<std::uint32_t> words = std::exchange(pairs_.units(key), {});
    ++stamp_;
    std::vector<std::uint32_t> formed;
    const auto add = [&](TokenId left, TokenId right, std::int64_t count) {
        pairs_.count(TokenPair{left, right}.key()) += count;
    };
    const auto form = [&](std::uint32_t word, TokenId left, TokenId right, std::int64_t count) {
        const std::uint32_t formed_key = TokenPair{left, right}.key();
        pairs_.count(formed_key) += count;
        auto& units = pairs_.units(formed_key);
        if (units.empty() || units.back() != word) units.push_back(word);
        formed.push_back(formed_key);
    };
    for (const std::uint32_t word : words) {
        if (word_stamp_[word] == stamp_) continue;
        word_stamp_[word] = stamp_;
        auto& ids = words_[word].ids;
        const auto count = static_cast<std::int64_t>(words_[word].count);
        const std::size_t size = ids.size();
        std::size_t out = 0;
        for (std::size_t i = 0; i < size;) {
            if (i + 1 >= size || ids[i] != pair.left || ids[i + 1] != pair.right) {
                ids[out++] = ids[i++];
                continue;
            }
            // A run of `run` occurrences from old position i; ids[i - 1] (if any) is unchanged and
            // already written at out - 1; ids after the run are not yet overwritten.
            std::size_t run = 0;
            const std::size_t first = i;
            while (i + 1 < size && ids[i] == pair.left && ids[i + 1] == pair.right) {
                ++run;
                i += 2;
            }
            // Old pairs: (prev, left), the run's own (left, right) (dropped with the pair) and
            // (right, left) between occurrences, (right, next).
            if (first > 0) add(ids[out - 1], pair.left, -count);
            if (run > 1) add(pair.right, pair.left, -count * static_cast<std::int64_t>(run - 1));
            if (i < size) add(pair.right, ids[i], -count);
            // New pairs: (prev, merged), (merged, merged) between them, (merged, next).
            if (first > 0) form(word, ids[out - 1], merged_id, count);
            if (run > 1) form(word, merged_id, merged_id, count * static_cast<std::int64_t>(run - 1));
            if (i < size) form(word, merged_id, ids[i], count);
            for (std::size_t k = 0; k < run; ++k) ids[out++] = merged_id;
        }
        ids.resize(out);
    }
    pairs_.count(key) = 0;
    std::sort(formed.begin(), formed.end());
    formed.erase(std::unique(formed.begin(), formed.end()), formed.end());
    for (const std::uint32_t formed_key : formed) {
        const std::int64_t* count = pairs_.find(formed_key);
        if (count != nullptr && *count > 0) queue_.push({static_cast<std::uint64_t>(*count), formed_key});
    }
}

bool Learner::step(std::size_t merges) {
    for (std::size_t learned = 0; learned < merges && !done_;) {
        if (queue_.empty() && !crossed_ && settings_.transition < settings_.vocab_size) {
            cross_pieces();  // the pieces have no pair left, the texts may still have some
            continue;
        }
        if (tokens() >= settings_.vocab_size || queue_.empty()) {
            done_ = true;
            break;
        }
        const Candidate top = queue_.top();
        queue_.pop();
        const std::int64_t* current = pairs_.find(top.key);
        if (current == nullptr || *current <= 0) continue;
        if (static_cast<std::uint64_t>(*current) != top.count) {
            queue_.push({static_cast<std::uint64_t>(*current), top.key});
            continue;
        }
        const TokenPair pair = TokenPair::from_key(top.key);
        std::string bytes = token_bytes_[pair.left] + token_bytes_[pair.right];
        // A pair whose bytes are already a token (a cluster, or another split of a merged token)
        // is never merged: no two tokens may have the same bytes.
        if (known_bytes_.contains(bytes)) {
            pairs_.count(top.key) = 0;
            pairs_.units(top.key) = {};
            continue;
        }
        const auto merged_id = static_cast<TokenId>(tokens());
        known_bytes_.insert(bytes);
        token_bytes_.push_back(std::move(bytes));
        merges_.emplace_back(pair, merged_id);
        merge(pair, merged_id);
        ++learned;
        if (!crossed_ && tokens() >= settings_.transition && settings_.transition < settings_.vocab_size) cross_pieces();
    }
    return !done_;
}

// From here on merges may cross pieces: the units become the distinct texts, each encoded in rank
// order with the merges so far over the whole text (as the finished model will encode it), and
// learning goes on over them.
void Learner::cross_pieces() {
    crossed_ = true;
    const model::Data current = model();
    model::Data plain = current;
    for (auto it = plain.unicode_lookup.begin(); it != plain.unicode_lookup.end();) {
        it = it->first.starts_with(tokenize::pieces_key_prefix) ? plain.unicode_lookup.erase(it) : std::next(it);
    }
    const tokenize::RankedEncoder ranked(plain);
    words_.clear();
    unit_texts_.clear();
    for (auto& [text, count] : counts_.texts) {
        words_.push_back({ranked.encode(text), count});
        unit_texts_.push_back(text);
    }
    counts_.texts = {};
    index_words();
}

model::Data Learner::model() const {
    model::Data data;
    for (std::size_t id = 0; id < token_bytes_.size(); ++id) data.lookup.insert(static_cast<TokenId>(id), token_bytes_[id]);
    for (const auto& [pair, merged_id] : merges_) data.merges.emplace(pair, merged_id);
    data.unicode_lookup.emplace(std::string(model::oov_key), 0);
    for (unsigned byte = 0; byte < 0x80; ++byte) {
        data.unicode_lookup.emplace(std::string(1, static_cast<char>(byte)), static_cast<TokenId>(1 + byte));
    }
    for (const auto& [cluster, id] : cluster_ids_) data.unicode_lookup.emplace(cluster, id);
    const bool across = settings_.transition < settings_.vocab_size;
    data.unicode_lookup.emplace(std::string(tokenize::pieces_key_prefix) +
                                    std::string(across ? tokenize::no_pieces_name : text::piece_rule_name(settings_.rule)),
                                0);
    return data;
}

std::vector<Learner::Unit> Learner::segmentation() const {
    std::vector<Unit> units;
    units.reserve(words_.size());
    for (std::size_t i = 0; i < words_.size(); ++i) units.push_back({unit_texts_[i], words_[i].ids, words_[i].count});
    return units;
}

}  // namespace velkari::learn
