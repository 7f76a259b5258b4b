// The cluster length at one position, for callers that take clusters one at a time.
#include "text/grapheme.hpp"

namespace velkari::text {

std::size_t next_cluster_length(std::string_view text, std::size_t start) noexcept {
    using namespace grapheme_walk;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    Step step = step_at(p, n, start);
    std::uint8_t state = transitions[0][step.break_class] & state_mask;
    std::size_t i = start + step.length;
    while (i < n) {
        step = step_at(p, n, i);
        const std::uint8_t transition = transitions[state][step.break_class];
        if (transition & break_before) break;
        state = transition & state_mask;
        i += step.length;
    }
    return i - start;
}

}  // namespace velkari::text
