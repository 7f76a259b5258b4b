// serialize_model: the model as the bytes of a model file, in one exactly sized buffer.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "model/file_format.hpp"

namespace velkari::model {
namespace {

class Writer {
public:
    explicit Writer(std::size_t size) { bytes_.reserve(size); }
    void u16(std::uint16_t value) { little_endian(value, 2); }
    void u64(std::uint64_t value) { little_endian(value, 8); }
    void bytes(std::string_view data) {
        u64(data.size());
        bytes_.append(data);
    }
    std::string take() { return std::move(bytes_); }

private:
    void little_endian(std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
    }
    std::string bytes_;
};

}  // namespace

std::string serialize_model(const Data& model) {
    // 1. Fix the order of the hashed maps' entries, and compute the exact size.
    std::vector<std::pair<TokenPair, TokenId>> merges(model.merges.begin(), model.merges.end());
    std::sort(merges.begin(), merges.end());
    std::vector<std::pair<std::string_view, TokenId>> keys;
    keys.reserve(model.unicode_lookup.size());
    for (const auto& [key, id] : model.unicode_lookup) keys.emplace_back(key, id);
    std::sort(keys.begin(), keys.end());

    std::size_t size = 24 + 6 * merges.size();
    model.lookup.for_each([&](TokenId, std::string_view value) { size += 10 + value.size(); });
    for (const auto& [key, id] : keys) size += 10 + key.size();

    // 2. Write the three maps in file order; a key comes before its value in every entry.
    Writer out(size);
    out.u64(model.lookup.size());
    model.lookup.for_each([&](TokenId id, std::string_view value) {
        out.u16(id);
        out.bytes(value);
    });
    out.u64(merges.size());
    for (const auto& [pair, merged_id] : merges) {
        out.u16(pair.left);
        out.u16(pair.right);
        out.u16(merged_id);
    }
    out.u64(keys.size());
    for (const auto& [key, id] : keys) {
        out.bytes(key);
        out.u16(id);
    }
    return out.take();
}

}  // namespace velkari::model
