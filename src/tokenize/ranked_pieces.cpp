// The rank-order encoding within pieces, with a per-thread cache of the ids of short pieces.
#include "tokenize/ranked_pieces.hpp"

#include <atomic>
#include <unordered_map>

#include "fault.hpp"
#include "model/text_hash.hpp"

namespace velkari::tokenize {
namespace {

// Pieces up to this many bytes are cached: words, numbers, runs of spaces. Longer ones are rare
// and would crowd the cache.
constexpr std::size_t cached_max_bytes = 48;
// At this many entries a thread's cache starts again empty: a few MB at most.
constexpr std::size_t cached_max_entries = std::size_t{1} << 16;

// Starts at 1 because a fresh PieceCache holds serial 0, so a new thread's cache matches no
// encoder.
std::atomic<std::uint64_t> next_serial{1};

// Holds the ids of one encoder at a time; `std::equal_to<>` lets `find` take a string_view, so a
// hit builds no string.
struct PieceCache {
    std::uint64_t serial = 0;
    std::unordered_map<std::string, std::vector<TokenId>, model::KeyedTextHash, std::equal_to<>> ids;
};

// One cache per thread, so `encode` needs no lock.
[[gnu::noinline]] PieceCache& thread_piece_cache() {
    thread_local PieceCache cache;
    return cache;
}

}  // namespace

// Visits every key, so `rule` and `unknown` can both end up set; ModelEncoding then lets `unknown`
// win.
ModelPieces pieces_of(const model::Data& model) {
    ModelPieces found;
    for (const auto& [key, id] : model.unicode_lookup) {
        if (!key.starts_with(pieces_key_prefix)) continue;
        const std::string_view name = std::string_view(key).substr(pieces_key_prefix.size());
        if (name == no_pieces_name) continue;
        if (const auto rule = text::piece_rule_named(name)) {
            found.rule = rule;
        } else {
            found.unknown = name;
        }
    }
    return found;
}

// The serial needs only to be distinct, so relaxed order is enough. An address would not do as
// identity, since a later encoder can reuse it.
RankedPiecesEncoder::RankedPiecesEncoder(const RankedEncoder& ranked, text::PieceRule rule)
    : ranked_(ranked), rule_(rule), serial_(next_serial.fetch_add(1, std::memory_order_relaxed)) {}

std::vector<TokenId> RankedPiecesEncoder::encode(std::string_view text) const {
    PieceCache& cache = thread_piece_cache();
    // Ids from another encoder may differ for the same piece, so they are dropped first; a thread
    // alternating between two encoders refills its cache at each switch.
    if (cache.serial != serial_) {
        cache.ids.clear();
        cache.serial = serial_;
    }
    std::vector<TokenId> ids;
    // A guess of one id per three bytes (10 bytes reserve 4); the vector still grows past it.
    ids.reserve(text.size() / 3 + 1);
    text::for_each_piece(text, rule_, [&](std::string_view piece) {
        // A 48-byte piece is cached, a 49-byte one is encoded anew each time.
        if (piece.size() > cached_max_bytes) {
            const std::vector<TokenId> piece_ids = ranked_.encode(piece);
            ids.insert(ids.end(), piece_ids.begin(), piece_ids.end());
            return;
        }
        auto found = cache.ids.find(piece);
        if (found == cache.ids.end()) {
            // Clearing invalidates iterators, so it comes before the `emplace` that sets `found`
            // again.
            if (cache.ids.size() >= cached_max_entries) cache.ids.clear();
            found = cache.ids.emplace(std::string(piece), ranked_.encode(piece)).first;
        }
        ids.insert(ids.end(), found->second.begin(), found->second.end());
    });
    return ids;
}

// An unknown name does not throw here, so `pieces_name` can still report it; `encode` fails
// instead.
ModelEncoding::ModelEncoding(const model::Data& model, const RankedEncoder& ranked) : ranked_(ranked) {
    const ModelPieces pieces = pieces_of(model);
    if (!pieces.unknown.empty()) {
        name_ = pieces.unknown;
        unknown_ = true;
    } else if (pieces.rule) {
        within_.emplace(ranked, *pieces.rule);
        name_ = text::piece_rule_name(*pieces.rule);
    }
}

std::vector<TokenId> ModelEncoding::encode(std::string_view text) const {
    // Tested first: `within_` is empty for an unknown rule too, and would fall through to
    // whole-text encoding.
    if (unknown_) fail("the model is encoded within pieces \"" + name_ + "\", which this version does not know");
    return within_ ? within_->encode(text) : ranked_.encode(text);
}

}  // namespace velkari::tokenize
