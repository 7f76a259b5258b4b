// The encoder and decoder on arbitrary models and texts, against a plain reference encoder that
// recounts every pair after every merge (the definition the fast encoder must agree with).
//
// Input: one mode byte, a 2-byte little-endian length L, L bytes, and the rest as text (decoded
// with replacement, as the binding hands the encoder only well-formed UTF-8).
//   mode even: the L bytes are a model file, read with deserialize_model (which may fail);
//   mode odd:  the L bytes are a recipe of merges over the clusters of the text: a closed model,
//              as training builds, written and read back through the model file format, for which
//              decoding what the encoder returns must give the text back.
// Further checks decode arbitrary id sequences taken from the text's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fault.hpp"
#include "fuzz_support.hpp"
#include "model/file_format.hpp"
#include "text/grapheme.hpp"
#include "text/utf8.hpp"
#include "tokenize/decoder.hpp"
#include "tokenize/encoder.hpp"

using velkari::TokenId;
using velkari::TokenPair;
using velkari::model::Data;

namespace {

// The outcome of encoding: ids, or a fault's message.
struct Outcome {
    std::vector<TokenId> ids;
    std::optional<std::string> fault;
};

// The plain encoder: clusters to ids, then, while two or more ids remain, count every adjacent
// pair, take the greatest count (ties: a learned pair first, then the smaller merged id, then the
// smaller pair), stop unless it is learned, merge it left to right.
Outcome reference_encode(const Data& model, std::string_view text) {
    Outcome out;
    std::optional<TokenId> oov;
    if (auto found = model.unicode_lookup.find(velkari::model::oov_key); found != model.unicode_lookup.end()) {
        oov = found->second;
    }
    bool missing = false;
    velkari::text::for_each_cluster(text, [&](std::string_view cluster) {
        if (missing) return;
        if (auto found = model.unicode_lookup.find(cluster); found != model.unicode_lookup.end()) {
            out.ids.push_back(found->second);
        } else if (oov) {
            out.ids.push_back(*oov);
        } else {
            missing = true;
        }
    });
    if (missing) {
        out.fault = "missing oov";
        return out;
    }
    std::vector<TokenId>& ids = out.ids;
    while (ids.size() >= 2) {
        std::vector<std::uint32_t> keys;
        for (std::size_t i = 0; i + 1 < ids.size(); ++i) keys.push_back(TokenPair{ids[i], ids[i + 1]}.key());
        std::sort(keys.begin(), keys.end());
        // (count, learned, merged id, key): the best is the greatest count, then learned, then the
        // smaller merged id, then the smaller key.
        std::uint32_t best_key = 0, best_count = 0;
        std::optional<TokenId> best_merged;
        for (std::size_t i = 0; i < keys.size();) {
            std::size_t j = i;
            while (j < keys.size() && keys[j] == keys[i]) ++j;
            const auto count = static_cast<std::uint32_t>(j - i);
            const TokenPair pair = TokenPair::from_key(keys[i]);
            std::optional<TokenId> merged;
            if (auto found = model.merges.find(pair); found != model.merges.end()) merged = found->second;
            bool better = false;
            if (count != best_count) {
                better = count > best_count;
            } else if (merged.has_value() != best_merged.has_value()) {
                better = merged.has_value();
            } else if (merged && *merged != *best_merged) {
                better = *merged < *best_merged;
            } else {
                better = keys[i] < best_key;
            }
            if (better) {
                best_key = keys[i];
                best_count = count;
                best_merged = merged;
            }
            i = j;
        }
        if (!best_merged) break;
        const TokenPair pair = TokenPair::from_key(best_key);
        std::vector<TokenId> next;
        for (std::size_t i = 0; i < ids.size();) {
            if (i + 1 < ids.size() && ids[i] == pair.left && ids[i + 1] == pair.right) {
                next.push_back(*best_merged);
                i += 2;
            } else {
                next.push_back(ids[i++]);
            }
        }
        ids = std::move(next);
    }
    return out;
}

Outcome real_encode(const Data& model, std::string_view text) {
    Outcome out;
    try {
        out.ids = velkari::tokenize::encode(model, text);
    } catch (const velkari::Fault& fault) {
        out.fault = fault.message;
    }
    return out;
}

// The decoder's answer, or nothing when it faulted (which must be for an unknown id).
std::optional<std::string> real_decode(const Data& model, const std::vector<TokenId>& ids) {
    try {
        return velkari::tokenize::decode(model, ids);
    } catch (const velkari::Fault& fault) {
        FUZZ_CHECK(fault.message == "This should not happend");
        return std::nullopt;
    }
}

void check_decode(const Data& model, const std::vector<TokenId>& ids) {
    std::string joined;
    bool known = true;
    for (TokenId id : ids) {
        const std::string* bytes = model.lookup.find(id);
        if (!bytes) {
            known = false;
            break;
        }
        joined += *bytes;
    }
    const auto decoded = real_decode(model, ids);
    FUZZ_CHECK(decoded.has_value() == known);
    if (decoded) FUZZ_CHECK(*decoded == velkari::text::decode_with_replacement(joined));
}

void check_encode(const Data& model, std::string_view text) {
    const Outcome expected = reference_encode(model, text);
    const Outcome got = real_encode(model, text);
    if (expected.fault) {
        // A cluster without an entry and no "oov" key.
        FUZZ_CHECK(got.fault.has_value());
        FUZZ_CHECK(got.fault->find("oov") != std::string::npos || got.fault->find("absent") != std::string::npos);
        return;
    }
    if (got.fault) {
        // Fewer than two ids left: the one fault the encoder may raise with an "oov" entry.
        FUZZ_CHECK(*got.fault == "Counter should not be zero");
        FUZZ_CHECK(expected.ids.size() < 2);
        return;
    }
    FUZZ_CHECK(got.ids == expected.ids);
    check_decode(model, got.ids);
}

// A closed model over the clusters of `text`: every cluster gets an id in order of first
// occurrence; each pair of recipe bytes names two ids whose concatenation becomes a new token
// with a merge entry. Unknown ("oov") is id 0 with empty text.
Data closed_model(std::string_view text, std::string_view recipe) {
    Data model;
    model.unicode_lookup.emplace(std::string(velkari::model::oov_key), TokenId{0});
    model.lookup.insert(0, {});
    TokenId next = 1;
    velkari::text::for_each_cluster(text, [&](std::string_view cluster) {
        if (next >= 60000 || model.unicode_lookup.contains(cluster)) return;
        model.unicode_lookup.emplace(std::string(cluster), next);
        model.lookup.insert(next, std::string(cluster));
        ++next;
    });
    for (std::size_t i = 0; i + 1 < recipe.size() && next > 1 && next < 65535; i += 2) {
        // Ids 1 to next-1; merges of the newest tokens come up often, as in training.
        const auto pick = [&](unsigned char byte) { return static_cast<TokenId>(next - 1 - byte % (next - 1)); };
        const TokenPair pair{pick(static_cast<unsigned char>(recipe[i])),
                             pick(static_cast<unsigned char>(recipe[i + 1]))};
        std::string merged = *model.lookup.find(pair.left) + *model.lookup.find(pair.right);
        // Merging the newest token with itself doubles its text: keep the texts small.
        if (model.merges.contains(pair) || merged.size() > 4096) continue;
        model.merges.emplace(pair, next);
        model.lookup.insert(next, std::move(merged));
        ++next;
    }
    return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool closed = input[0] & 1;
    const std::size_t length = std::min<std::size_t>(
        static_cast<unsigned char>(input[1]) | static_cast<unsigned char>(input[2]) << 8, size - 3);
    const std::string_view model_part = input.substr(3, length);
    const std::string_view text_bytes = input.substr(3 + length);
    const std::string text = velkari::text::decode_with_replacement(text_bytes);

    Data model;
    if (closed) {
        auto read = velkari::model::deserialize_model(velkari::model::serialize_model(closed_model(text, model_part)));
        FUZZ_CHECK(std::holds_alternative<Data>(read));
        model = std::move(std::get<Data>(read));
    } else {
        auto read = velkari::model::deserialize_model(model_part);
        if (!std::holds_alternative<Data>(read)) return 0;
        model = std::move(std::get<Data>(read));
    }

    check_encode(model, text);
    if (closed) {
        // Every cluster is known and every token's text is the text of its parts.
        const Outcome got = real_encode(model, text);
        if (!got.fault) {
            const auto decoded = real_decode(model, got.ids);
            FUZZ_CHECK(decoded.has_value());
            FUZZ_CHECK(*decoded == text);
        }
    }

    // Arbitrary ids: the text's bytes as 16-bit ids, and as small ids that usually exist.
    std::vector<TokenId> ids, small_ids;
    for (std::size_t i = 0; i + 1 < text_bytes.size(); i += 2) {
        ids.push_back(static_cast<TokenId>(static_cast<unsigned char>(text_bytes[i]) |
                                           static_cast<unsigned char>(text_bytes[i + 1]) << 8));
    }
    for (unsigned char byte : text_bytes) small_ids.push_back(byte % 32);
    check_decode(model, ids);
    check_decode(model, small_ids);
    return 0;
}
