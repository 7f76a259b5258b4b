// The rank-order merge loop against a plain one that rescans after every pass, and the
// rank-order encoder with byte tokens, whose ids must decode to the text.
//
// Input: a flags byte, a count byte k, k recipes of three bytes, and the rest, which serves both
// as a sequence of small ids (each byte & 15) and as a text (decoded with replacement).
//   flags bit 0: the recipes make a trained-like model (every merged id above its halves),
//                else any merged ids (below the halves, shared, equal to a half);
//   flags bit 1: also encode the text with a model of byte tokens whose merges the recipes
//                build over the text's bytes, closed as training makes them (a merged token's
//                bytes are its halves' bytes), and decode it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "model/data.hpp"
#include "text/utf8.hpp"
#include "tokenize/decoder.hpp"
#include "tokenize/ranked_encoder.hpp"
#include "tokenize/ranked_merge.hpp"

using velkari::TokenId;
using velkari::TokenPair;
using velkari::model::Data;
using velkari::model::Merges;

namespace {

constexpr std::size_t max_recipes = 64;
constexpr unsigned small_ids = 16;

// Every occurrence of `pair` becomes `merged`, left to right without overlap.
std::vector<TokenId> merge_pair(const std::vector<TokenId>& ids, TokenPair pair, TokenId merged) {
    std::vector<TokenId> out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i + 1 < ids.size() && TokenPair{ids[i], ids[i + 1]} == pair) {
            out.push_back(merged);
            ++i;
        } else {
            out.push_back(ids[i]);
        }
    }
    return out;
}

// The definition: the smallest merged id among adjacent learned pairs, its leftmost pair, then
// `merge_pair` over the whole sequence; again until no pair is learned.
std::vector<TokenId> plain_ranked(std::vector<TokenId> ids, const Merges& merges) {
    while (true) {
        std::optional<std::size_t> best;
        TokenId best_merged = 0;
        for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
            const auto found = merges.find(TokenPair{ids[i], ids[i + 1]});
            if (found != merges.end() && (!best || found->second < best_merged)) {
                best = i;
                best_merged = found->second;
            }
        }
        if (!best) return ids;
        ids = merge_pair(ids, TokenPair{ids[*best], ids[*best + 1]}, best_merged);
    }
}

void check_merge_loop(bool trained_like, std::span<const std::uint8_t> recipes, std::span<const std::uint8_t> rest) {
    Merges merges;
    for (std::size_t i = 0; i + 2 < recipes.size(); i += 3) {
        const auto left = static_cast<TokenId>(recipes[i] % small_ids);
        const auto right = static_cast<TokenId>(recipes[i + 1] % small_ids);
        const auto merged = trained_like ? static_cast<TokenId>(std::max(left, right) + 1 + recipes[i + 2] % 4)
                                         : static_cast<TokenId>(recipes[i + 2] % small_ids);
        merges.insert_or_assign(TokenPair{left, right}, merged);
    }
    std::vector<TokenId> ids;
    for (const std::uint8_t byte : rest) ids.push_back(static_cast<TokenId>(byte % small_ids));
    const std::vector<TokenId> expected = plain_ranked(ids, merges);
    velkari::tokenize::RankedMerger merger;
    velkari::tokenize::MergeTable table(merges);
    merger.merge(table, ids);
    FUZZ_CHECK(ids == expected);
}

void check_byte_tokens(std::span<const std::uint8_t> recipes, std::string_view text) {
    Data model;
    model.lookup.insert(0, "");
    for (unsigned byte = 0; byte < 256; ++byte) model.lookup.insert(static_cast<TokenId>(byte + 1), std::string(1, static_cast<char>(byte)));
    model.unicode_lookup.emplace(std::string(velkari::model::oov_key), 0);
    std::vector<TokenId> candidates;
    for (const char byte : text) candidates.push_back(static_cast<TokenId>(1 + static_cast<unsigned char>(byte)));
    if (candidates.empty()) candidates.push_back(1);
    TokenId next = 257;
    for (std::size_t i = 0; i + 2 < recipes.size(); i += 3) {
        const TokenId left = candidates[recipes[i] % candidates.size()];
        const TokenId right = candidates[recipes[i + 1] % candidates.size()];
        if (model.merges.contains(TokenPair{left, right})) continue;
        const std::string bytes = *model.lookup.find(left) + *model.lookup.find(right);
        if (bytes.size() > 4096) continue;
        model.lookup.insert(next, bytes);
        model.merges.insert_or_assign(TokenPair{left, right}, next);
        candidates.push_back(next++);
    }
    const velkari::tokenize::RankedEncoder encoder(model);
    FUZZ_CHECK(encoder.byte_fallback());
    const std::vector<TokenId> ids = encoder.encode(text);
    FUZZ_CHECK(velkari::tokenize::decode(model, ids) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t flags = data[0];
    const std::size_t recipe_bytes = std::min<std::size_t>(data[1] % max_recipes * 3, size - 2);
    const std::span<const std::uint8_t> recipes(data + 2, recipe_bytes);
    const std::span<const std::uint8_t> rest(data + 2 + recipe_bytes, size - 2 - recipe_bytes);
    check_merge_loop(flags & 1, recipes, rest);
    if (flags & 2) {
        const std::string text = velkari::text::decode_with_replacement(
            std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
        check_byte_tokens(recipes, text);
    }
    return 0;
}
