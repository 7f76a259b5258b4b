// The rank-order encoder: clusters to ids (with byte tokens for unseen clusters when the model
// has them), then the rank-order merge loop.
#include "tokenize/ranked_encoder.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fault.hpp"
#include "text/grapheme.hpp"
#include "tokenize/cluster_id_cache.hpp"
#include "tokenize/encoder.hpp"

namespace velkari::tokenize {
namespace {

constexpr TokenId first_byte_token = 1;
constexpr TokenId last_byte_token = 256;

// Up to this many bytes of text the thread keeps its merger, whose buffers serve call after
// call; a longer text gets its own, freed when the call ends. Fresh buffers cost a page fault
// and a zeroed page per 4 KiB touched, about a tenth of the time of a text of a megabyte; kept,
// they hold at most some 40 MB (12 bytes a text byte, and the queue) until the thread ends.
constexpr std::size_t reused_max_bytes = std::size_t{1} << 20;

// The merger numbers positions with 32-bit integers; a sequence of ids is held to the bound the
// module's encoder has, with its message. A cluster gives at least one byte per id, so only a
// text of more bytes than that needs counting.
constexpr std::size_t max_sequence_length = std::size_t{1} << 28;
constexpr const char* text_too_long_message = "text too long: more than 268435456 grapheme clusters in one sequence";

// A longer text, in a model whose merges allow it, is merged in pieces of about this many ids,
// cut where no merge can join the two sides: the nodes of a piece (12 bytes an id) and the
// positions it queues stay within the second-level cache, where the whole text's would not,
// and a call needs memory for a piece and its result, not for the whole text's nodes.
constexpr std::size_t piece_ids = std::size_t{1} << 16;
// A run of ASCII clusters is appended in parts of at most this many, so that a piece can end
// inside it.
constexpr std::size_t run_part_ids = 4096;

[[gnu::noinline]] RankedMerger& thread_merger() {
    thread_local RankedMerger merger;
    return merger;
}

// Out of line, as in the encoder: the address of a thread's variable is then computed once per
// call, not at every cluster.
[[gnu::noinline]] ClusterIdCache& thread_cluster_id_cache() {
    thread_local ClusterIdCache cluster_id_cache;
    return cluster_id_cache;
}

// The bytes of a cluster of 2 to 8 bytes as `std::memcpy` into a zeroed number gives them: one
// read of 8 bytes where the text has them, so that no copy of a varying length is needed.
std::uint64_t short_bytes(std::string_view cluster, const char* text_end) {
    std::uint64_t bytes = 0;
    if constexpr (std::endian::native == std::endian::little) {
        if (text_end - cluster.data() >= static_cast<std::ptrdiff_t>(sizeof bytes)) {
            std::memcpy(&bytes, cluster.data(), sizeof bytes);
            return bytes & (~std::uint64_t{0} >> (64 - 8 * cluster.size()));
        }
    }
    std::memcpy(&bytes, cluster.data(), cluster.size());
    return bytes;
}

bool is_byte_token(TokenId id) { return id >= first_byte_token && id <= last_byte_token; }

}  // namespace

bool has_byte_tokens(const model::Data& model) {
    for (unsigned byte = 0; byte < 256; ++byte) {
        const std::string* bytes = model.lookup.find(static_cast<TokenId>(first_byte_token + byte));
        if (bytes == nullptr || bytes->size() != 1 || static_cast<unsigned char>((*bytes)[0]) != byte) return false;
    }
    // A cluster of one byte may map to its own byte token: the learner's models give ASCII an
    // entry so that the module's `encode` knows it, and it stays that byte.
    for (const auto& [cluster, id] : model.unicode_lookup) {
        const bool own_byte = cluster.size() == 1 && id == first_byte_token + static_cast<unsigned char>(cluster[0]);
        if (is_byte_token(id) && !own_byte) return false;
    }
    for (const auto& [pair, merged_id] : model.merges) {
        if (is_byte_token(merged_id)) return false;
    }
    return true;
}

RankedEncoder::RankedEncoder(const model::Data& model)
    : model_(model), table_(model.merges), byte_fallback_(has_byte_tokens(model)) {
    if (const auto oov = model.unicode_lookup.find(model::oov_key); oov != model.unicode_lookup.end()) {
        oov_id_ = oov->second;
    }
    for (unsigned byte = 0; byte < ascii_ids_.size(); ++byte) {
        const char cluster = static_cast<char>(byte);
        const auto found = model.unicode_lookup.find(std::string_view(&cluster, 1));
        ascii_ids_[byte] = found != model.unicode_lookup.end() ? found->second
                           : byte_fallback_                    ? static_cast<std::int32_t>(first_byte_token + byte)
                           : oov_id_                           ? *oov_id_
                                                               : absent;
    }
    two_byte_ids_.fill(absent);
    for (unsigned code_point = 0x80; code_point < two_byte_ids_.size(); ++code_point) {
        const char cluster[2] = {static_cast<char>(0xC0 | code_point >> 6), static_cast<char>(0x80 | (code_point & 0x3F))};
        const auto found = model.unicode_lookup.find(std::string_view(cluster, 2));
        if (found != model.unicode_lookup.end()) two_byte_ids_[code_point] = found->second;
    }

    // Cutting a text between two clusters is exact when no merge can join the tokens on either
    // side, and the junction pairs tell that when every merge is ordered as in a trained model
    // (each merged id above its halves and its own, so that merging goes rank by rank and
    // nothing depends on which occurrence is leftmost in the whole text), and no cluster's id
    // is also a merged id, so that a token's first and last clusters follow from its id.
    if (!table_.monotone() || !table_.one_pair_per_merged_id()) return;
    for (const auto& [cluster, id] : model.unicode_lookup) {
        if (table_.is_merged_id(id)) return;
    }
    std::vector<TokenId> first(token_id_limit);
    std::vector<TokenId> last(token_id_limit);
    for (std::size_t id = 0; id < token_id_limit; ++id) first[id] = last[id] = static_cast<TokenId>(id);
    unsigned bits = 4;
    while ((std::size_t{1} << bits) < 2 * table_.ranks()) ++bits;
    junctions_.assign(std::size_t{1} << bits, no_junction);
    junction_shift_ = 64 - bits;
    const std::size_t mask = junctions_.size() - 1;
    // In increasing rank, so in increasing merged id: a merge's halves come before it.
    for (std::int32_t rank = 0; rank < static_cast<std::int32_t>(table_.ranks()); ++rank) {
        const TokenPair pair = table_.pair(rank);
        const TokenId merged_id = table_.merged_id(rank);
        first[merged_id] = first[pair.left];
        last[merged_id] = last[pair.right];
        const std::uint32_t key = TokenPair{last[pair.left], first[pair.right]}.key();
        std::size_t i = (key * fibonacci_multiplier) >> junction_shift_;
        while (junctions_[i] != no_junction && junctions_[i] != key) i = (i + 1) & mask;
        junctions_[i] = key;
    }
}

bool RankedEncoder::cut_between(TokenId left, TokenId right) const noexcept {
    const std::uint32_t key = TokenPair{left, right}.key();
    const std::size_t mask = junctions_.size() - 1;
    for (std::size_t i = (key * fibonacci_multiplier) >> junction_shift_;; i = (i + 1) & mask) {
        if (junctions_[i] == key) return false;
        if (junctions_[i] == no_junction) return true;
    }
}

std::vector<TokenId> RankedEncoder::encode(std::string_view text) const {
    if (text.size() > max_sequence_length && sequence_length(text) > max_sequence_length) fail(text_too_long_message);
    if (!junctions_.empty() && text.size() > piece_ids) return encode_in_pieces(text);
    if (text.size() <= reused_max_bytes) return encode_whole(thread_merger(), text);
    RankedMerger own;
    return encode_whole(own, text);
}

std::vector<TokenId> RankedEncoder::encode_whole(RankedMerger& merger, std::string_view text) const {
    // A cluster takes at least one byte and gives at most one id per byte.
    RankedMerger::Appender append = merger.start(text.size());
    append_clusters(text, append, [](RankedMerger::Appender&, std::size_t) {});
    return merger.finish(table_, append);
}

// When a piece is full, it is cut at the last place where no merge can join the two sides: the
// ids before are merged and added to the result, the ids after start the next piece. A piece
// that has no such place, or keeps more than half of its room after cutting, doubles its room,
// so that every id is looked at a bounded number of times.
std::vector<TokenId> RankedEncoder::encode_in_pieces(std::string_view text) const {
    RankedMerger& merger = thread_merger();
    struct Release {
        RankedMerger& merger;
        ~Release() { merger.release_beyond(piece_ids); }
    } release{merger};
    std::vector<TokenId> ids;
    std::vector<TokenId> rest;
    const auto cut_and_merge = [&](RankedMerger::Appender& append, std::size_t room) {
        const std::int32_t count = merger.appended(append);
        std::int32_t cut = count - 1;
        while (cut >= 1 && !cut_between(merger.appended_id(cut - 1), merger.appended_id(cut))) --cut;
        if (cut >= 1) {
            rest.clear();
            for (std::int32_t p = cut; p < count; ++p) rest.push_back(merger.appended_id(p));
            merger.finish_prefix_into(table_, cut, ids);
            append = merger.start(merger.capacity());
            for (const TokenId id : rest) append(id);
        }
        const auto kept = static_cast<std::size_t>(merger.appended(append));
        if (kept > merger.capacity() / 2 || kept + room > merger.capacity()) {
            append = merger.grow(append, std::max(2 * merger.capacity(), kept + room));
        }
    };
    RankedMerger::Appender append = merger.start(piece_ids);
    append_clusters(text, append, [&](RankedMerger::Appender& append, std::size_t room) {
        if (static_cast<std::size_t>(merger.appended(append)) + room > merger.capacity()) [[unlikely]] {
            cut_and_merge(append, room);
        }
    });
    merger.finish_prefix_into(table_, merger.appended(append), ids);
    return ids;
}

// The number of ids before merging: one per cluster, or, for a cluster without an id in a model
// with byte tokens, one per byte.
std::size_t RankedEncoder::sequence_length(std::string_view text) const {
    std::size_t length = 0;
    text::for_each_cluster(text, [&](std::string_view cluster) {
        length += byte_fallback_ && !model_.unicode_lookup.contains(cluster) ? cluster.size() : 1;
    });
    return length;
}

// The clusters' ids go straight into the merger's sequence.
template <class MakeRoom>
void RankedEncoder::append_clusters(std::string_view text, RankedMerger::Appender& append, MakeRoom&& make_room) const {
    ClusterIdCache& cluster_id_cache = thread_cluster_id_cache();
    cluster_id_cache.remember_for(model_.unicode_lookup);
    const auto look_up = [&](std::string_view cluster) -> std::int32_t {
        const auto found = model_.unicode_lookup.find(cluster);
        return found == model_.unicode_lookup.end() ? ClusterIdCache::absent : found->second;
    };
    const char* const text_end = text.data() + text.size();
    const auto put = [&](std::int32_t id, std::string_view cluster) {
        make_room(append, cluster.size());
        if (id != ClusterIdCache::absent) {
            append(static_cast<TokenId>(id));
        } else if (byte_fallback_) {
            for (const char byte : cluster) append(static_cast<TokenId>(first_byte_token + static_cast<unsigned char>(byte)));
        } else {
            if (!oov_id_) fail(oov_missing_message);
            append(*oov_id_);
        }
    };
    const auto put_ascii = [&](char byte) {
        const std::int32_t id = ascii_ids_[static_cast<unsigned char>(byte)];
        if (id == absent) fail(oov_missing_message);
        append(static_cast<TokenId>(id));
    };
    text::for_each_cluster_and_run(
        text,
        [&](std::string_view run) {
            while (!run.empty()) {
                const std::string_view part = run.substr(0, run_part_ids);
                make_room(append, part.size());
                for (const char byte : part) put_ascii(byte);
                run.remove_prefix(part.size());
            }
        },
        [&](std::string_view cluster) {
            // A cluster of one byte is an ASCII character: most clusters of a text that is
            // nearly all ASCII come here, the ones near its other characters.
            const auto lead = static_cast<unsigned char>(cluster[0]);
            if (cluster.size() == 1 && lead < 0x80) {  // a stray byte of invalid UTF-8 is looked up
                make_room(append, 1);
                put_ascii(cluster[0]);
            } else if (cluster.size() == 2 && lead >= 0xC0) {  // one character, not CR LF
                put(two_byte_ids_[(lead & 0x1Fu) << 6 | (static_cast<unsigned char>(cluster[1]) & 0x3Fu)], cluster);
            } else if (cluster.size() <= sizeof(std::uint64_t)) {
                put(cluster_id_cache.short_cluster(cluster, short_bytes(cluster, text_end), look_up), cluster);
            } else {
                put(look_up(cluster), cluster);
            }
        });
}

}  // namespace velkari::tokenize
