// Times the phases of a training call on one file, chunk by chunk, with the trainer's own parts:
// read, chunk text (decoding and markers), `chunk_to_ids`, merge learning and the checkpoint.
// With --naive it also runs stage 2 on the first chunk the plain way, recounting every pair at
// every iteration, and checks that both ways learn the same merges.
//
// Built and run by bench_train.py and bench/run.py; prints one tab-separated line per chunk on
// standard error (standard output takes the save banners). The phases are wall-clock seconds;
// the *_cpu_s columns are the thread's CPU time, which a busy machine does not inflate.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <time.h>
#include <vector>

#include "fault.hpp"
#include "model/data.hpp"
#include "model/file_format.hpp"
#include "os/error.hpp"
#include "os/file.hpp"
#include "train/checkpoint.hpp"
#include "train/chunks.hpp"
#include "train/learn.hpp"
#include "train/trainer.hpp"
#include "plain_pairs.hpp"

using namespace velkari;
using Clock = std::chrono::steady_clock;

namespace {

struct SilentReport final : train::Report {
    void found_match(TokenPair) override {}
    void failed_match(int) override {}
    void chunk_converted() override {}
    void known_merge(int) override {}
    void merge_to_log(TokenId, TokenPair, std::uint32_t, int) override {}
    void merge_to_console(TokenId, TokenPair, std::uint32_t, int) override {}
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Stage 2 on a plain sequence: a fresh count and a whole new sequence at every iteration.
void naive_learn_new_merges(model::Data& model, std::vector<TokenId> sequence) {
    for (int iteration = 0; iteration < train::learn_iterations; ++iteration) {
        if (sequence.size() < 2) return;
        const PairCounts counts = plain::count_pairs(sequence);
        const plain::PairCount best = plain::most_frequent_pair(counts, &model.merges);
        if (best.count < train::min_merge_count) return;
        TokenId merged;
        if (const auto found = model.merges.find(best.pair); found != model.merges.end()) {
            merged = found->second;
        } else {
            const auto id = model.lookup.next_id();
            if (!id) return;
            merged = *id;
            model.merges.emplace(best.pair, merged);
            model.lookup.insert(merged, *model.lookup.find(best.pair.left) +
                                            *model.lookup.find(best.pair.right));
        }
        sequence = plain::merge_pair(sequence, best.pair, merged);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: train_phases FILE [--naive]\n");
        return 2;
    }
    const bool naive = argc > 2 && std::strcmp(argv[2], "--naive") == 0;
    try {
        model::Data model;
        model.unicode_lookup.insert_or_assign("oov", TokenId{0});
        model.lookup.insert(0, {});
        os::FileDescriptor file = os::open_file(argv[1], O_RDONLY);
        if (!file) os::fail_with_os_error("cannot open", errno);
        train::ChunkReader reader(std::move(file));
        train::MergeLearner learner;
        SilentReport report;
        std::string text;
        std::vector<TokenId> ids;
        std::fprintf(stderr, "chunk\tbytes\tclusters\tread_s\ttext_s\tids_s\tlearn_s\tcheckpoint_s"
                             "\tmodel_bytes\tnaive_s\tchunk_cpu_s\tlearn_cpu_s\tnaive_cpu_s\n");
        for (std::size_t chunk_index = 0;; ++chunk_index) {
            const double chunk_cpu_start = cpu_seconds();
            auto start = Clock::now();
            const auto bytes = reader.next();
            if (!bytes) break;
            const double read_s = seconds_since(start);
            start = Clock::now();
            train::make_chunk_text(*bytes, text);
            const double text_s = seconds_since(start);
            start = Clock::now();
            ids.clear();
            train::chunk_to_ids(model, text, ids);
            const double ids_s = seconds_since(start);

            double naive_s = 0, naive_cpu_s = 0;
            model::Data naive_model;
            if (naive && chunk_index == 0) {
                naive_model = model;
                const double cpu_start = cpu_seconds();
                start = Clock::now();
                naive_learn_new_merges(naive_model, ids);
                naive_s = seconds_since(start);
                naive_cpu_s = cpu_seconds() - cpu_start;
            }
            const double learn_cpu_start = cpu_seconds();
            start = Clock::now();
            learner.learn_merges(model, ids, chunk_index, report);
            const double learn_s = seconds_since(start);
            const double learn_cpu_s = cpu_seconds() - learn_cpu_start;
            if (naive && chunk_index == 0 &&
                model::serialize_model(naive_model) != model::serialize_model(model)) {
                std::fprintf(stderr, "MISMATCH: the plain stage 2 learned other merges\n");
                return 1;
            }
            start = Clock::now();
            train::save_checkpoint(model);
            const double checkpoint_s = seconds_since(start);
            // The plain learner's run is not part of the trainer's time.
            const double chunk_cpu_s = cpu_seconds() - chunk_cpu_start - naive_cpu_s;
            std::fprintf(stderr, "%zu\t%zu\t%zu\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%zu\t%.2f\t%.4f\t%.4f\t%.2f\n",
                         chunk_index, bytes->size(), ids.size(), read_s, text_s, ids_s, learn_s,
                         checkpoint_s, model::serialize_model(model).size(), naive_s, chunk_cpu_s,
                         learn_cpu_s, naive_cpu_s);
        }
    } catch (const Fault& fault) {
        std::fprintf(stderr, "fault: %s\n", fault.message.c_str());
        return 1;
    }
    return 0;
}
