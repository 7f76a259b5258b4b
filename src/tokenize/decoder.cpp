// The decoder: one pass over the ids into one buffer, then one decoding with replacement.
#include "tokenize/decoder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fault.hpp"
#include "text/utf8.hpp"

namespace velkari::tokenize {
namespace {

constexpr const char* unknown_id_message = "This should not happend";

// Tokens of at most this many bytes are copied as one fixed-size block.
constexpr std::size_t block_bytes = 16;

// A long input repays copying every token of the model into one padded table first: each id
// then costs one table read and one fixed-size copy instead of a map lookup and a call to
// memcpy. It does when there are several ids per token of the model and the model's bytes are
// no more than the output's.
constexpr std::size_t min_ids_per_token_for_table = 4;
constexpr std::size_t min_ids_for_table = 4096;

std::size_t model_bytes(const model::Lookup& lookup) {
    std::size_t total = 0;
    lookup.for_each([&](TokenId, std::string_view bytes) { total += bytes.size(); });
    return total;
}

// Most tokens of a document are a few bytes long. Up to 8 bytes, two fixed-size copies that
// overlap in the middle (the first and the last 4 or 2 bytes) cost less than a call to memcpy,
// and read nothing outside the token.
template <std::size_t width>
void copy_ends(char* out, const char* in, std::size_t size) {
    char first[width];
    char last[width];
    std::memcpy(first, in, width);
    std::memcpy(last, in + size - width, width);
    std::memcpy(out, first, width);
    std::memcpy(out + size - width, last, width);
}

void copy_token(char* out, const char* in, std::size_t size) {
    if (size > 8) {
        std::memcpy(out, in, size);
    } else if (size >= 4) {
        copy_ends<4>(out, in, size);
    } else if (size >= 2) {
        copy_ends<2>(out, in, size);
    } else if (size == 1) {
        *out = *in;
    }
}

void join_directly(const model::Lookup& lookup, std::span<const TokenId> ids, char* out) {
    for (const TokenId id : ids) {
        const std::string& bytes = *lookup.find(id);
        copy_token(out, bytes.data(), bytes.size());
        out += bytes.size();
    }
}

// Few ids: one pass that looks each one up and copies its bytes at once, into room guessed from
// the number of ids and doubled when a token does not fit. A fault on an unknown id drops what
// was joined before it.
constexpr std::size_t guessed_bytes_per_id = 4;

void join_in_one_pass(const model::Lookup& lookup, std::span<const TokenId> ids, std::string& out) {
    out.resize(guessed_bytes_per_id * ids.size());
    // The buffer's place and size are kept here: a write of a char could alias the string, and
    // reading them from it again after every token would cost more than the copy.
    char* joined = out.data();
    std::size_t room = out.size();
    std::size_t used = 0;
    for (const TokenId id : ids) {
        const std::string* bytes = lookup.find(id);
        if (bytes == nullptr) fail(unknown_id_message);
        const std::size_t size = bytes->size();
        if (room - used < size) {
            out.resize(2 * (room + size));
            joined = out.data();
            room = out.size();
        }
        copy_token(joined + used, bytes->data(), size);
        used += size;
    }
    out.resize(used);
}

// `out` has room for `block_bytes` past the joined bytes; the blob's offsets fit 32 bits.
void join_through_table(const model::Lookup& lookup, std::span<const TokenId> ids, char* out) {
    struct Token {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    std::vector<Token> tokens(token_id_limit);
    std::string blob;
    lookup.for_each([&](TokenId id, std::string_view bytes) {
        tokens[id] = {static_cast<std::uint32_t>(blob.size()), static_cast<std::uint32_t>(bytes.size())};
        blob.append(bytes);
    });
    blob.append(block_bytes, '\0');  // a fixed-size copy never reads past the blob
    for (const TokenId id : ids) {
        const Token token = tokens[id];
        std::memcpy(out, blob.data() + token.offset, token.size <= block_bytes ? block_bytes : token.size);
        out += token.size;
    }
}

}  // namespace

std::string_view decode(const model::Data& model, std::span<const TokenId> ids, std::string& buffer) {
    if (ids.size() < min_ids_for_table) {
        join_in_one_pass(model.lookup, ids, buffer);
    } else {
        // 1. Check every id and add up the sizes, so the buffer is sized once.
        std::size_t total = 0;
        for (const TokenId id : ids) {
            const std::string* bytes = model.lookup.find(id);
            if (bytes == nullptr) fail(unknown_id_message);
            total += bytes->size();
        }
        // 2. Join the bytes.
        const bool use_table = ids.size() >= min_ids_per_token_for_table * model.lookup.size() &&
                               model_bytes(model.lookup) <= std::min<std::size_t>(total, UINT32_MAX);
        buffer.resize(total + (use_table ? block_bytes : 0));
        if (use_table) {
            join_through_table(model.lookup, ids, buffer.data());
            buffer.resize(total);
        } else {
            join_directly(model.lookup, ids, buffer.data());
        }
    }

    // 3. Bytes split between ids came together above; only what is still ill-formed is replaced.
    // Text from a trained model is well-formed, and then the buffer is the result as it stands.
    if (text::validate_utf8(buffer)) buffer = text::decode_with_replacement(buffer);
    return buffer;
}

std::string decode(const model::Data& model, std::span<const TokenId> ids) {
    std::string text;
    decode(model, ids, text);
    return text;
}

}  // namespace velkari::tokenize
