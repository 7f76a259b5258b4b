// A small driver of the rank-order encoder for profiling: one model, one text file, the calls a
// benchmark makes, in a function of their own (`run_calls`) so that an instruction counter can
// count them alone. Prints the calls' CPU time (the best of the rounds), the number of ids and a
// checksum of them, so that two builds can be compared for speed and for identical results.
//
//   g++ -std=c++20 -O3 -DNDEBUG -Isrc bench/native/ranked_profile.cpp src/os/*.cpp src/text/*.cpp
//       src/model/*.cpp src/tokenize/*.cpp -o /tmp/ranked_profile
//   ranked_profile MODEL TEXT paragraphs ROUNDS   TEXT holds texts separated by NUL bytes, one call each
//   ranked_profile MODEL TEXT string ROUNDS [BYTES]   one call on the text (its first BYTES, cut
//                                                      at a character boundary)
//   valgrind --tool=callgrind --toggle-collect='*run_calls*' /tmp/ranked_profile ... 1
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <time.h>

#include "model/file_format.hpp"
#include "tokenize/ranked_encoder.hpp"

using namespace velkari;

namespace {

double thread_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Result {
    std::size_t ids = 0;
    std::uint64_t checksum = 0;
};

[[gnu::noinline]] Result run_calls(const tokenize::RankedEncoder& encoder, const std::vector<std::string_view>& texts) {
    Result result;
    for (const std::string_view text : texts) {
        const std::vector<TokenId> ids = encoder.encode(text);
        result.ids += ids.size();
        for (const TokenId id : ids) result.checksum = (result.checksum ^ id) * 0x100000001B3ull;
        result.checksum = (result.checksum ^ 0xFFFF) * 0x100000001B3ull;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s MODEL TEXT paragraphs|string ROUNDS [BYTES]\n", argv[0]);
        return 2;
    }
    const model::Data model = model::load_from_file(argv[1]);
    const std::string text = read_file(argv[2]);
    const std::string_view mode = argv[3];
    const int rounds = std::atoi(argv[4]);
    std::vector<std::string_view> texts;
    if (mode == "paragraphs") {
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
            texts.emplace_back(text.data() + start, end - start);
        }
        texts.emplace_back(text.data() + start, text.size() - start);
    } else {
        std::size_t size = argc > 5 ? std::min<std::size_t>(std::strtoull(argv[5], nullptr, 10), text.size()) : text.size();
        while (size < text.size() && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
        texts.emplace_back(text.data(), size);
    }
    std::size_t bytes = 0;
    for (const std::string_view t : texts) bytes += t.size();
    const tokenize::RankedEncoder encoder(model);
    Result result;
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        const double start = thread_seconds();
        result = run_calls(encoder, texts);
        const double seconds = thread_seconds() - start;
        if (seconds < best) best = seconds;
    }
    std::printf("%zu calls, %zu bytes, %zu ids, checksum %016llx, best %.6f s, %.1f MB/s\n", texts.size(), bytes,
                result.ids, static_cast<unsigned long long>(result.checksum), best, static_cast<double>(bytes) / best / 1e6);
    return 0;
}
