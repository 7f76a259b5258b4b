// The model reader on arbitrary bytes: it must fail cleanly or produce a model that the writer
// turns into bytes that read back to the same model (and the same bytes again).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.hpp"
#include "model/file_format.hpp"

using velkari::model::Data;
using velkari::model::ReadError;
using velkari::fuzz::same_model;

namespace {

void check_error(const ReadError& error, std::string_view bytes) {
    using Kind = ReadError::Kind;
    // Reading from memory cannot meet the errors of opening or reading a file.
    FUZZ_CHECK(error.kind == Kind::end_of_input || error.kind == Kind::key_end_of_input ||
               error.kind == Kind::invalid_utf8);
    if (error.kind == Kind::invalid_utf8) {
        FUZZ_CHECK(error.invalid_length <= 3);
        FUZZ_CHECK(error.valid_prefix < bytes.size());
    }
    FUZZ_CHECK(!error.render().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto first = velkari::model::deserialize_model(bytes);
    if (const auto* error = std::get_if<ReadError>(&first)) {
        check_error(*error, bytes);
        return 0;
    }
    const Data& model = std::get<Data>(first);
    // A read model holds at most one entry per key, and every entry took at least its fixed size.
    FUZZ_CHECK(24 + 10 * (model.lookup.size() + model.unicode_lookup.size()) + 6 * model.merges.size() <= size);

    const std::string written = velkari::model::serialize_model(model);
    std::size_t expected_size = 24 + 6 * model.merges.size();
    model.lookup.for_each([&](velkari::TokenId, std::string_view value) { expected_size += 10 + value.size(); });
    for (const auto& [key, id] : model.unicode_lookup) expected_size += 10 + key.size();
    FUZZ_CHECK(written.size() == expected_size);

    auto second = velkari::model::deserialize_model(written);
    FUZZ_CHECK(std::holds_alternative<Data>(second));
    FUZZ_CHECK(same_model(model, std::get<Data>(second)));
    FUZZ_CHECK(velkari::model::serialize_model(std::get<Data>(second)) == written);
    return 0;
}
