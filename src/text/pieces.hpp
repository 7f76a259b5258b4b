// Pieces: a pre-tokenizer that cuts a text into word-sized pieces between grapheme clusters (never
// inside one), by the Unicode 17.0.0 piece class of each cluster's first code point (letters and
// marks, digits, whitespace, other symbols). Tokens of a model learned within pieces never cross
// one, and its model file names the rule it was learned with.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "text/grapheme.hpp"
#include "text/pieces_data.hpp"

namespace velkari::text {

// The rules, named as a model file records them ("\x00velkari:pieces=NAME").
//   words1:      a run of letters (with their marks), of digits or of other symbols, each with at
//                most one following space (U+0020); a run of whitespace is a piece of its own.
//   words1_lead: the same with the space in front: a space (U+0020) right before a run of
//                letters, digits or symbols starts that run's piece; other whitespace is a run.
enum class PieceRule : std::uint8_t { words1, words1_lead };

std::optional<PieceRule> piece_rule_named(std::string_view name) noexcept;
std::string_view piece_rule_name(PieceRule rule) noexcept;

inline PieceClass piece_class_of(std::uint32_t code_point) noexcept {
    constexpr std::uint32_t low_mask = (1u << piece_class_block_shift) - 1;
    const std::uint32_t block = piece_class_blocks[code_point >> piece_class_block_shift];
    return static_cast<PieceClass>(piece_class_values[block << piece_class_block_shift | (code_point & low_mask)]);
}

// The class of a cluster: that of its first code point (a damaged sequence counts as other).
inline PieceClass cluster_piece_class(std::string_view cluster) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(cluster.data());
    const std::size_t n = cluster.size();
    const std::uint32_t lead = p[0];
    if (lead < 0x80) return piece_class_of(lead);
    if (lead < 0xE0) return n < 2 ? PieceClass::other : piece_class_of((lead & 0x1F) << 6 | (p[1] & 0x3F));
    if (lead < 0xF0) {
        return n < 3 ? PieceClass::other : piece_class_of((lead & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
    }
    if (n < 4) return PieceClass::other;
    std::uint32_t code_point = (lead & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    return piece_class_of(code_point > 0x10FFFF ? 0x10FFFF : code_point);
}

// Visits the pieces of `text` front to back as views into it; together they are the text.
template <class Visit>
void for_each_piece(std::string_view text, PieceRule rule, Visit&& visit) {
    if (text.empty()) return;
    const char* const base = text.data();
    std::size_t start = 0;     // of the open piece
    std::size_t end = 0;       // of the open piece, which is empty while start == end
    PieceClass open = PieceClass::other;
    bool closed = false;       // words1: the piece took its space and can take nothing more
    std::size_t held = SIZE_MAX;  // words1_lead: a space not yet given to a piece
    const auto emit = [&](std::size_t to) {
        if (to > start) visit(std::string_view(base + start, to - start));
        start = to;
    };
    for_each_cluster(text, [&](std::string_view cluster) {
        const std::size_t at = static_cast<std::size_t>(cluster.data() - base);
        const std::size_t after = at + cluster.size();
        const PieceClass kind = cluster_piece_class(cluster);
        const bool space = cluster.size() == 1 && cluster[0] == ' ';
        if (rule == PieceRule::words1) {
            if (end > start && !closed) {
                if (kind == open) {
                    end = after;
                    return;
                }
                if (space && open != PieceClass::space) {
                    end = after;
                    closed = true;
                    return;
                }
            }
            emit(end);
            open = kind;
            closed = false;
            end = after;
            return;
        }
        // words1_lead
        if (held != SIZE_MAX) {
            if (kind != PieceClass::space) {  // the held space starts this cluster's piece
                emit(held);
                open = kind;
                end = after;
                held = SIZE_MAX;
                return;
            }
            if (!(end > start && open == PieceClass::space)) {  // it starts a whitespace run
                emit(end);
                open = PieceClass::space;
            }
            end = held + 1;
            held = SIZE_MAX;
        }
        if (space) {
            held = at;
            return;
        }
        if (end > start && kind == open) {
            end = after;
            return;
        }
        emit(end);
        open = kind;
        end = after;
    });
    if (held != SIZE_MAX) {
        if (!(end > start && open == PieceClass::space)) emit(end);
        end = held + 1;
    }
    emit(end);
}

}  // namespace velkari::text
