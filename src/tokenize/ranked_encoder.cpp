// The rank-order encoder: clusters to ids (with byte tokens for unseen clusters when the model
// has them), then the rank-order merge loop.
#include "tokenize/ranked_encoder.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fault.hpp"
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
}

std::vector<TokenId> RankedEncoder::encode(std::string_view text) const {
    if (text.size() <= reused_max_bytes) {
        thread_local RankedMerger reused;
        return encode_with(reused, text);
    }
    RankedMerger own;
    return encode_with(own, text);
}

// The clusters' ids go straight into the merger's sequence.
std::vector<TokenId> RankedEncoder::encode_with(RankedMerger& merger, std::string_view text) const {
    ClusterIdCache& cluster_id_cache = thread_cluster_id_cache();
    cluster_id_cache.remember_for(model_.unicode_lookup);
    const auto look_up = [&](std::string_view cluster) -> std::int32_t {
        const auto found = model_.unicode_lookup.find(cluster);
        return found == model_.unicode_lookup.end() ? ClusterIdCache::absent : found->second;
    };
    const char* const text_end = text.data() + text.size();
    // A cluster takes at least one byte and gives at most one id per byte.
    RankedMerger::Appender append = merger.start(text.size());
    const auto put = [&](std::int32_t id, std::string_view cluster) {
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
            for (const char byte : run) put_ascii(byte);
        },
        [&](std::string_view cluster) {
            // A cluster of one byte is an ASCII character: most clusters of a text that is
            // nearly all ASCII come here, the ones near its other characters.
            const auto lead = static_cast<unsigned char>(cluster[0]);
            if (cluster.size() == 1) {
                put_ascii(cluster[0]);
            } else if (cluster.size() == 2 && lead >= 0xC0) {  // one character, not CR LF
                put(two_byte_ids_[(lead & 0x1Fu) << 6 | (static_cast<unsigned char>(cluster[1]) & 0x3Fu)], cluster);
            } else if (cluster.size() <= sizeof(std::uint64_t)) {
                put(cluster_id_cache.short_cluster(cluster, short_bytes(cluster, text_end), look_up), cluster);
            } else {
                put(look_up(cluster), cluster);
            }
        });
    return merger.finish(table_, append);
}

}  // namespace velkari::tokenize
