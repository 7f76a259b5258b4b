// The decoder: one pass over the ids into one buffer, then one decoding with replacement.
#include "tokenize/decoder.hpp"

#include <cstring>

#include "fault.hpp"
#include "text/utf8.hpp"

namespace velkari::tokenize {

std::string decode(const model::Data& model, std::span<const TokenId> ids) {
    // 1. Find every id's bytes and the total size, so the buffer is allocated once.
    std::size_t total = 0;
    for (const TokenId id : ids) {
        const std::string* bytes = model.lookup.find(id);
        if (bytes == nullptr) fail("This should not happend");
        total += bytes->size();
    }

    // 2. Join them.
    std::string joined;
    joined.resize(total);
    char* out = joined.data();
    for (const TokenId id : ids) {
        const std::string& bytes = *model.lookup.find(id);
        std::memcpy(out, bytes.data(), bytes.size());
        out += bytes.size();
    }

    // 3. Bytes split between ids came together above; only what is still ill-formed is replaced.
    // Text from a trained model is well-formed, and then the buffer is the result as it stands.
    if (!text::validate_utf8(joined)) return joined;
    return text::decode_with_replacement(joined);
}

}  // namespace velkari::tokenize
