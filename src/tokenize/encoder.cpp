// Placeholder encoder: one id per cluster, no merges.
#include "tokenize/encoder.hpp"

#include "fault.hpp"
#include "text/grapheme.hpp"

namespace velkari::tokenize {

std::vector<TokenId> encode(const model::Data& model, std::string_view text) {
    std::vector<TokenId> ids;
    text::for_each_cluster(text, [&](std::string_view cluster) {
        auto found = model.unicode_lookup.find(cluster);
        if (found == model.unicode_lookup.end()) found = model.unicode_lookup.find(model::oov_key);
        if (found == model.unicode_lookup.end()) fail("a required value was absent");
        ids.push_back(found->second);
    });
    return ids;
}

}  // namespace velkari::tokenize
