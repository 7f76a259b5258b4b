// The names of the piece rules, as model files record them.
#include "text/pieces.hpp"

namespace velkari::text {

std::optional<PieceRule> piece_rule_named(std::string_view name) noexcept {
    if (name == "words1") return PieceRule::words1;
    if (name == "words1_lead") return PieceRule::words1_lead;
    return std::nullopt;
}

std::string_view piece_rule_name(PieceRule rule) noexcept {
    return rule == PieceRule::words1 ? "words1" : "words1_lead";
}

}  // namespace velkari::text
