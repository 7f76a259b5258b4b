// The decoder: one pass over the ids into one buffer, then one decoding with replacement.
#include "tokenize/decoder.hpp"

#include "fault.hpp"
#include "text/utf8.hpp"

namespace velkari::tokenize {

std::string decode(const model::Data& model, std::span<const TokenId> ids) {
    std::string joined;
    for (const TokenId id : ids) {
        const std::string* bytes = model.lookup.find(id);
        if (bytes == nullptr) fail("This should not happend");
        joined += *bytes;
    }
    return text::decode_with_replacement(joined);
}

}  // namespace velkari::tokenize
