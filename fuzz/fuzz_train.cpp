// A short training run on an arbitrary small file, in a private temporary directory with standard
// output sent to /dev/null. Training may fail only with a fault; when it succeeds, the checkpoint
// must read back as the model in memory, and a model grown from nothing must keep the invariants
// that let every text of the training file encode and decode back to itself.
//
// Input: one flag byte, then (flag bit 1) a 2-byte little-endian length L and L bytes of a model
// file to start from, then the training file's bytes.
//   bit 0: print_logs;  bit 1: start from the given model (else from the empty model);
//   bits 2-4 all set: the file is the bytes repeated past one chunk, so that a second chunk
//   re-applies the merges learned from the first;  bit 5: the logs file is "log.txt" itself.
// A run of two chunks costs about two seconds under the sanitizers against milliseconds for one;
// VELKARI_FUZZ_ONE_CHUNK=1 leaves them out, for a run that is after many executions.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
#include "train/trainer.hpp"

using velkari::TokenId;
using velkari::model::Data;

namespace {

constexpr std::size_t chunk_bytes = 3'067'833;
bool one_chunk_only = false;

void write_file(const char* name, std::string_view bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good());
}

std::string replace_markers(std::string text) {
    for (std::string_view marker : {std::string_view("<|im_start|>"), std::string_view("<|im_end|>")}) {
        std::string out;
        std::size_t from = 0;
        for (std::size_t at; (at = text.find(marker, from)) != std::string::npos; from = at + marker.size()) {
            out.append(text, from, at - from);
            out += '^';
        }
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

// The invariants of a model that training grew from nothing: ids 0 to n-1 in use, id 0 is the
// empty "oov" token, every cluster key names a token with the key as its text, and every merged
// token's text is the text of its two parts.
void check_grown_model(const Data& model) {
    const std::size_t n = model.lookup.size();
    for (std::size_t id = 0; id < n; ++id) FUZZ_CHECK(model.lookup.contains(static_cast<TokenId>(id)));
    FUZZ_CHECK(model.lookup.find(0)->empty());
    FUZZ_CHECK(model.unicode_lookup.at(std::string(velkari::model::oov_key)) == 0);
    for (const auto& [key, id] : model.unicode_lookup) {
        if (key == velkari::model::oov_key) continue;
        const std::string* text = model.lookup.find(id);
        FUZZ_CHECK(text && *text == key);
    }
    for (const auto& [pair, merged] : model.merges) {
        const std::string* left = model.lookup.find(pair.left);
        const std::string* right = model.lookup.find(pair.right);
        const std::string* text = model.lookup.find(merged);
        FUZZ_CHECK(left && right && text && *text == *left + *right);
    }
    FUZZ_CHECK(model.unicode_lookup.size() + model.merges.size() == n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char directory[] = "/tmp/velkari-fuzz-train-XXXXXX";
    if (!mkdtemp(directory) || chdir(directory) != 0) {
        std::perror("fuzz_train: temporary directory");
        std::abort();
    }
    // The trainer writes its progress lines to file descriptor 1; libFuzzer reports on 2.
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) std::abort();
    close(null);
    const char* one_chunk = std::getenv("VELKARI_FUZZ_ONE_CHUNK");
    one_chunk_only = one_chunk && std::string_view(one_chunk) == "1";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const unsigned flags = static_cast<unsigned char>(input[0]);
    input.remove_prefix(1);
    const bool print_logs = flags & 1;
    const bool from_model = flags & 2;
    const bool two_chunks = (flags >> 2 & 7) == 7 && !one_chunk_only;
    const char* logs_file = flags & 32 ? "log.txt" : "logs.txt";

    Data model;
    if (from_model) {
        if (input.size() < 2) return 0;
        const std::size_t length = std::min<std::size_t>(
            static_cast<unsigned char>(input[0]) | static_cast<unsigned char>(input[1]) << 8, input.size() - 2);
        auto read = velkari::model::deserialize_model(input.substr(2, length));
        if (!std::holds_alternative<Data>(read)) return 0;
        model = std::move(std::get<Data>(read));
        input.remove_prefix(2 + length);
    }
    std::string file(input);
    if (two_chunks && !file.empty()) {
        while (file.size() <= chunk_bytes) file += input;
    }
    unlink("tokenizer");
    unlink("log.txt");
    unlink("logs.txt");
    write_file("train.txt", file);

    try {
        velkari::train::train(model, "train.txt", print_logs, logs_file);
    } catch (const velkari::Fault& fault) {
        // Nothing in a well-formed run fails but the 65,536-id limit, which small files never reach.
        std::fprintf(stderr, "training failed: %s\n", fault.message.c_str());
        FUZZ_CHECK(from_model);
        return 0;
    }

    // The checkpoint holds the model in memory.
    if (!file.empty()) {
        const Data saved = velkari::model::load_from_file("tokenizer");
        FUZZ_CHECK(velkari::fuzz::same_model(saved, model));
    } else {
        FUZZ_CHECK(access("tokenizer", F_OK) != 0);
    }
    if (from_model) return 0;

    check_grown_model(model);
    // Every text of one chunk is made of known clusters, so it encodes and decodes back whole.
    // (Bytes of a sequence cut off at the end of the file are read as a chunk of their own, so
    // their U+FFFD never joins the cluster before it: such files are not one chunk.)
    if (two_chunks || velkari::text::incomplete_tail_length(file) != 0) return 0;
    const std::string text = replace_markers(velkari::text::decode_with_replacement(file));
    std::vector<TokenId> ids;
    try {
        ids = velkari::tokenize::encode(model, text);
    } catch (const velkari::Fault& fault) {
        FUZZ_CHECK(fault.message == "Counter should not be zero");
        return 0;
    }
    FUZZ_CHECK(velkari::tokenize::decode(model, ids) == text);
    return 0;
}
