// The rank-order encoding within pieces: the text cut into pieces by a model's pre-tokenizer, each
// piece encoded in rank order alone, so that no token crosses a piece boundary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/data.hpp"
#include "text/pieces.hpp"
#include "tokenize/ranked_encoder.hpp"
#include "types.hpp"

namespace velkari::tokenize {

// The key by which a model says it was learned within pieces: this prefix, then the rule's name.
// It maps to the oov id, so it takes no id of its own.
inline constexpr std::string_view pieces_key_prefix = std::string_view("\0velkari:pieces=", 16);
// What a model learned across pieces (superwords) records: encoded in rank order over the whole text.
inline constexpr std::string_view no_pieces_name = "none";

// The piece rule a model names: empty when it names none (or "none"); `unknown` holds a name this
// build does not know.
struct ModelPieces {
    std::optional<text::PieceRule> rule;
    std::string unknown;
};
ModelPieces pieces_of(const model::Data& model);

// Encodes within the pieces of `rule` with `ranked` (which must outlive it): the ids of each piece
// as `ranked.encode(piece)` gives them, in order. A thread keeps the ids of the short pieces it
// has met for the encoder it last served, so that the common words of a text cost one look-up.
class RankedPiecesEncoder {
public:
    RankedPiecesEncoder(const RankedEncoder& ranked, text::PieceRule rule);

    std::vector<TokenId> encode(std::string_view text) const;
    text::PieceRule rule() const noexcept { return rule_; }

private:
    const RankedEncoder& ranked_;
    text::PieceRule rule_;
    std::uint64_t serial_;  // tells the threads' caches which encoder filled them
};

// How a model says it is encoded: within the pieces it names, or in rank order over the whole
// text when it names none. A model naming a rule this build does not know fails to encode rather
// than give ids it was not learned with.
class ModelEncoding {
public:
    ModelEncoding(const model::Data& model, const RankedEncoder& ranked);

    std::vector<TokenId> encode(std::string_view text) const;
    // The rule's name, or empty.
    std::string_view pieces_name() const noexcept { return name_; }

private:
    const RankedEncoder& ranked_;
    std::optional<RankedPiecesEncoder> within_;
    std::string name_;
    bool unknown_ = false;
};

}  // namespace velkari::tokenize
