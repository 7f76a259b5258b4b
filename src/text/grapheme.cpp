// Placeholder segmenter (one code point per cluster) until the generated UAX #29 tables land.
#include "text/grapheme.hpp"

namespace velkari::text {

std::size_t next_cluster_length(std::string_view text, std::size_t start) noexcept {
    const auto lead = static_cast<unsigned char>(text[start]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return length < text.size() - start ? length : text.size() - start;
}

}  // namespace velkari::text
