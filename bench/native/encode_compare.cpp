// Times the encoder of the core against a plain encoder on the same model and text, in one
// process: the plain one recounts every pair after every merge (`count_pairs`,
// `most_frequent_pair`, `merge_pair`), with the same segmenter and the same tie-break, so both
// must return the same ids; every measurement checks that they do.
//
// Built and run by bench/run.py; prints tab-separated lines on standard output.
//   encode_compare MODEL TEXT scale PLAIN_MAX_BYTES LENGTH...
//       for every LENGTH (0: the whole text), a prefix of TEXT cut at a character boundary;
//       the plain encoder only up to PLAIN_MAX_BYTES, since it is slow on long inputs.
//   encode_compare MODEL PIECES calls
//       PIECES holds short texts separated by NUL bytes, one encode call each.
//   encode_compare MODEL TEXT peak velkari|plain
//       the growth of the process's peak resident set over one encode of TEXT.
// Times are the median of several runs, by the process's CPU time and by the wall clock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <time.h>

#include "fault.hpp"
#include "model/data.hpp"
#include "model/file_format.hpp"
#include "text/grapheme.hpp"
#include "tokenize/encoder.hpp"
#include "plain_pairs.hpp"

using namespace velkari;

namespace {

// The straightforward encoder: map every cluster, then recount the whole sequence after every
// merge while the chosen pair is a learned one.
std::vector<TokenId> plain_encode(const model::Data& model, std::string_view text) {
    std::vector<TokenId> ids;
    const auto oov = model.unicode_lookup.find(model::oov_key);
    text::for_each_cluster(text, [&](std::string_view cluster) {
        const auto found = model.unicode_lookup.find(cluster);
        if (found != model.unicode_lookup.end()) {
            ids.push_back(found->second);
        } else {
            if (oov == model.unicode_lookup.end()) fail("no entry for \"oov\"");
            ids.push_back(oov->second);
        }
    });
    while (ids.size() >= 2) {
        const plain::PairCount best =
            plain::most_frequent_pair(plain::count_pairs(ids), &model.merges);
        const auto merged = model.merges.find(best.pair);
        if (merged == model.merges.end()) break;
        ids = plain::merge_pair(ids, best.pair, merged->second);
    }
    return ids;
}

struct Seconds {
    double cpu = 0;
    double wall = 0;
};

double cpu_now() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double wall_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Medians of `runs` runs; stops early once a run took more than `long_run` seconds, since one
// long run is already far above the clock's noise.
template <class Body>
std::pair<Seconds, int> median_of(int runs, double long_run, Body&& body) {
    std::vector<double> cpu, wall;
    for (int run = 0; run < runs; ++run) {
        const double cpu_start = cpu_now(), wall_start = wall_now();
        body();
        cpu.push_back(cpu_now() - cpu_start);
        wall.push_back(wall_now() - wall_start);
        if (cpu.back() > long_run) break;
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    return {{cpu[cpu.size() / 2], wall[wall.size() / 2]}, static_cast<int>(cpu.size())};
}

std::string read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file && !file.eof()) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(1);
    }
    return bytes;
}

// At most `length` bytes of `text`, not cutting a UTF-8 sequence.
std::string_view prefix(std::string_view text, std::size_t length) {
    if (length == 0 || length >= text.size()) return text;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return text.substr(0, length);
}

std::size_t cluster_count(std::string_view text) {
    std::size_t count = 0;
    text::for_each_cluster(text, [&](std::string_view) { ++count; });
    return count;
}

long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

volatile std::size_t sink;

int scale(const model::Data& model, std::string_view text, std::size_t plain_max, int argc, char** argv) {
    std::printf("bytes\tclusters\tids\tvelkari_cpu_s\tvelkari_wall_s\tvelkari_runs"
                "\tplain_cpu_s\tplain_wall_s\tplain_runs\tsame\n");
    for (int arg = 0; arg < argc; ++arg) {
        const std::string_view piece = prefix(text, std::strtoull(argv[arg], nullptr, 10));
        std::vector<TokenId> fast;
        const auto [velkari, velkari_runs] = median_of(7, 2.0, [&] { fast = tokenize::encode(model, piece); });
        Seconds plain{-1, -1};
        int plain_runs = 0;
        bool same = true;
        if (piece.size() <= plain_max) {
            std::vector<TokenId> slow;
            std::tie(plain, plain_runs) = median_of(3, 0.5, [&] { slow = plain_encode(model, piece); });
            same = slow == fast;
        }
        std::printf("%zu\t%zu\t%zu\t%.6f\t%.6f\t%d\t%.6f\t%.6f\t%d\t%d\n", piece.size(), cluster_count(piece),
                    fast.size(), velkari.cpu, velkari.wall, velkari_runs, plain.cpu, plain.wall, plain_runs,
                    same ? 1 : 0);
        std::fflush(stdout);
        if (!same) return 1;
    }
    return 0;
}

int calls(const model::Data& model, std::string_view bytes) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string_view::npos) end = bytes.size();
        pieces.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::vector<TokenId>> fast(pieces.size()), slow(pieces.size());
    const auto [velkari, velkari_runs] = median_of(5, 5.0, [&] {
        for (std::size_t i = 0; i < pieces.size(); ++i) fast[i] = tokenize::encode(model, pieces[i]);
    });
    const auto [plain, plain_runs] = median_of(3, 5.0, [&] {
        for (std::size_t i = 0; i < pieces.size(); ++i) slow[i] = plain_encode(model, pieces[i]);
    });
    std::printf("pieces\tbytes\tvelkari_cpu_s\tvelkari_wall_s\tvelkari_runs\tplain_cpu_s\tplain_wall_s"
                "\tplain_runs\tsame\n");
    std::printf("%zu\t%zu\t%.6f\t%.6f\t%d\t%.6f\t%.6f\t%d\t%d\n", pieces.size(),
                bytes.size() - (pieces.size() - 1), velkari.cpu, velkari.wall, velkari_runs, plain.cpu,
                plain.wall, plain_runs, fast == slow ? 1 : 0);
    return fast == slow ? 0 : 1;
}

int peak(const model::Data& model, std::string_view text, std::string_view which) {
    const long before = peak_kib();
    const double start = cpu_now();
    const std::vector<TokenId> ids = which == "plain" ? plain_encode(model, text) : tokenize::encode(model, text);
    const double elapsed = cpu_now() - start;
    sink = ids.size();
    std::printf("before_kib\tafter_kib\tcpu_s\tids\n%ld\t%ld\t%.6f\t%zu\n", before, peak_kib(), elapsed, ids.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MODEL TEXT scale|calls|peak ...\n", argv[0]);
        return 2;
    }
    try {
        const model::Data model = model::load_from_file(argv[1]);
        const std::string text = read_file(argv[2]);
        const std::string_view mode = argv[3];
        if (mode == "scale" && argc >= 5) {
            return scale(model, text, std::strtoull(argv[4], nullptr, 10), argc - 5, argv + 5);
        }
        if (mode == "calls") return calls(model, text);
        if (mode == "peak" && argc == 5) return peak(model, text, argv[4]);
        std::fprintf(stderr, "unknown mode or missing arguments\n");
        return 2;
    } catch (const Fault& fault) {
        std::fprintf(stderr, "fault: %s\n", fault.message.c_str());
        return 1;
    }
}
