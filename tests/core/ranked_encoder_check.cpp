// Checks of the rank-order encoder on bytes that are not UTF-8, which no str can hold and so no
// test through Python reaches: a stray byte from 0x80 up is a cluster of its own, and must be
// looked up as one (the oov id, or its byte token), never read from the table of ASCII ids.
//
// Built and run by tests/test_core.py. It prints one line per failed case and exits with status 1
// when any failed.
#include <cstdio>
#include <string>
#include <vector>

#include "fault.hpp"
#include "model/data.hpp"
#include "tokenize/ranked_encoder.hpp"

namespace {

using velkari::TokenId;
using velkari::model::Data;
using velkari::tokenize::RankedEncoder;

Data oov_model() {
    Data model;
    model.lookup.insert(0, "");
    model.lookup.insert(1, "a");
    model.unicode_lookup.insert_or_assign("oov", 0);
    model.unicode_lookup.insert_or_assign("a", 1);
    return model;
}

Data byte_model() {
    Data model;
    model.lookup.insert(0, "");
    for (unsigned byte = 0; byte < 256; ++byte) model.lookup.insert(static_cast<TokenId>(1 + byte), std::string(1, static_cast<char>(byte)));
    return model;
}

int failures = 0;

void check(const char* name, const Data& model, const std::string& text, const std::vector<TokenId>& expected) {
    const RankedEncoder encoder(model);
    std::vector<TokenId> ids;
    try {
        ids = encoder.encode(text);
    } catch (const velkari::Fault& fault) {
        std::printf("%s: fault: %s\n", name, fault.message.c_str());
        ++failures;
        return;
    }
    if (ids != expected) {
        std::printf("%s: %zu ids, not the %zu expected\n", name, ids.size(), expected.size());
        ++failures;
    }
}

}  // namespace

int main() {
    for (unsigned byte = 0x80; byte < 0x100; ++byte) {
        const std::string stray(1, static_cast<char>(byte));
        const std::string name = "byte " + std::to_string(byte);
        check((name + " oov").c_str(), oov_model(), stray, {0});
        check((name + " byte token").c_str(), byte_model(), stray, {static_cast<TokenId>(1 + byte)});
    }
    return failures == 0 ? 0 : 1;
}
