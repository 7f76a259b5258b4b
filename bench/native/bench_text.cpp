// Throughput of the Unicode layer on one corpus file: grapheme segmentation (ours and, when built
// with ICU, ICU's character break iterator on the same text), UTF-8 validation and decoding with
// replacement against a plain memory copy. Prints one line per measurement: the best and the
// median of 15 runs, by the thread's CPU time.
//
// Built and run by bench/bench_text.py; by hand:
//   g++ -std=c++20 -O3 -DNDEBUG -Isrc bench/native/bench_text.cpp src/text/*.cpp -licuuc -o /tmp/bench_text
//   /tmp/bench_text bench/corpora/english.txt
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <time.h>

#include "text/grapheme.hpp"
#include "text/utf8.hpp"

#ifndef VELKARI_BENCH_NO_ICU
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uclean.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/uversion.h>
#endif

namespace {

constexpr int repetitions = 15;

struct Timing {
    double best_seconds;
    double median_seconds;
};

// The time this thread spent on the CPU: on a shared machine, time spent waiting for a core
// does not count against the code being measured.
double thread_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <class Body>
Timing time_runs(Body&& body) {
    std::vector<double> seconds;
    for (int run = 0; run < repetitions; ++run) {
        const double start = thread_seconds();
        body();
        seconds.push_back(thread_seconds() - start);
    }
    std::sort(seconds.begin(), seconds.end());
    return {seconds.front(), seconds[seconds.size() / 2]};
}

void report(const char* what, std::size_t bytes, Timing timing, const std::string& note = "") {
    const double megabytes = static_cast<double>(bytes) / 1e6;
    std::printf("  %-44s %9.1f MB/s (median %9.1f MB/s)%s%s\n", what, megabytes / timing.best_seconds,
                megabytes / timing.median_seconds, note.empty() ? "" : "  ", note.c_str());
}

volatile std::size_t sink;  // keeps results alive

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file || text.empty() || velkari::text::validate_utf8(text)) {
        std::fprintf(stderr, "%s: missing, empty or not UTF-8\n", argv[1]);
        return 1;
    }
    std::printf("%s: %zu bytes\n", argv[1], text.size());

    // Segmentation.
    std::size_t clusters = 0;
    const Timing ours = time_runs([&] {
        std::size_t count = 0, check = 0;
        velkari::text::for_each_cluster(text, [&](std::string_view cluster) {
            ++count;
            check += cluster.size();
        });
        clusters = count;
        sink = check;
    });
    report("segmentation, for_each_cluster", text.size(), ours, std::to_string(clusters) + " clusters");

#ifndef VELKARI_BENCH_NO_ICU
    UErrorCode status = U_ZERO_ERROR;
    icu::BreakIterator* iterator = icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status);
    UText* utf8_text = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    const icu::UnicodeString utf16_text = icu::UnicodeString::fromUTF8(text);
    if (U_FAILURE(status)) {
        std::fprintf(stderr, "ICU: %s\n", u_errorName(status));
        return 1;
    }
    std::size_t icu_clusters = 0;
    const Timing icu_utf8 = time_runs([&] {
        iterator->setText(utf8_text, status);
        std::size_t count = 0;
        for (int32_t at = iterator->next(); at != icu::BreakIterator::DONE; at = iterator->next()) ++count;
        icu_clusters = count;
    });
    const Timing icu_utf16 = time_runs([&] {
        iterator->setText(utf16_text);
        std::size_t count = 0;
        for (int32_t at = iterator->next(); at != icu::BreakIterator::DONE; at = iterator->next()) ++count;
        sink = count;
    });
    report("ICU " U_ICU_VERSION " character breaks, UTF-8 text", text.size(), icu_utf8,
           std::to_string(icu_clusters) + " clusters (Unicode " U_UNICODE_VERSION ")");
    report("ICU " U_ICU_VERSION " character breaks, UTF-16 text", text.size(), icu_utf16,
           "(same text; conversion not timed)");
    std::printf("  %-44s %9.1fx over ICU UTF-8, %.1fx over ICU UTF-16\n", "segmentation speed-up",
                icu_utf8.best_seconds / ours.best_seconds, icu_utf16.best_seconds / ours.best_seconds);
    utext_close(utf8_text);
    delete iterator;
#endif

    // UTF-8: validation and decoding with replacement, against copying the same bytes.
    std::vector<char> destination(text.size());
    std::memset(destination.data(), 1, destination.size());
    const Timing copy = time_runs([&] {
        std::memcpy(destination.data(), text.data(), text.size());
        sink = static_cast<unsigned char>(destination[text.size() / 2]);
    });
    report("memcpy into a buffer", text.size(), copy);
    const Timing copy_new = time_runs([&] {
        std::string fresh(text);
        sink = fresh.size();
    });
    report("copy into a new std::string", text.size(), copy_new);
    const Timing validate = time_runs([&] { sink = velkari::text::validate_utf8(text).has_value(); });
    report("validate_utf8", text.size(), validate);
    std::string reused;
    reused.reserve(text.size());
    const Timing append = time_runs([&] {
        reused.clear();
        velkari::text::append_with_replacement(reused, text);
        sink = reused.size();
    });
    report("append_with_replacement, reused string", text.size(), append);
    const Timing decode = time_runs([&] { sink = velkari::text::decode_with_replacement(text).size(); });
    report("decode_with_replacement, new string", text.size(), decode);
    std::printf("  %-44s %9.2fx memcpy (reused string), %.2fx a new-string copy (new string)\n",
                "decoding time", append.best_seconds / copy.best_seconds,
                decode.best_seconds / copy_new.best_seconds);
    return 0;
}
