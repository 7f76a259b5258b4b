// The training call: reserved entries, logs, the chunk loop over the training file, the symbol
// table (`chunk_to_ids`), merge learning and a checkpoint after every chunk.
#include "train/trainer.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

#include "text/grapheme.hpp"
#include "train/checkpoint.hpp"
#include "train/chunks.hpp"
#include "train/console.hpp"
#include "os/error.hpp"
#include "os/file.hpp"
#include "train/learn.hpp"
#include "train/report_lines.hpp"
#include "train/training_log.hpp"

namespace velkari::train {
namespace {

constexpr TokenId oov_id = 0;

constexpr std::string_view open_failure_text = "Train File Not Existed";

// The id of a cluster, giving it the next free id when it is new. Once all 65,536 ids are in
// use a new cluster is not added and stands for the out-of-vocabulary token: an id that is in
// use is never handed out again.
TokenId cluster_id(model::Data& model, std::string_view cluster) {
    if (const auto found = model.unicode_lookup.find(cluster); found != model.unicode_lookup.end()) {
        return found->second;
    }
    const std::optional<TokenId> id = model.lookup.next_id();
    if (!id) return oov_id;
    model.unicode_lookup.emplace(std::string(cluster), *id);
    model.lookup.insert(*id, std::string(cluster));
    return *id;
}

// A direct-mapped cache of the ids of clusters of 2 to 4 bytes (one non-ASCII code point, or
// CR LF): a slot holds the last such cluster that hashed to it. Kept out of line so that the
// ASCII path of `chunk_to_ids` stays small.
class ShortClusterCache {
public:
    ShortClusterCache() : slots_(std::size_t{1} << index_bits) {}

    [[gnu::noinline]] TokenId id(model::Data& model, std::string_view cluster) {
        if (cluster.size() > 4) return cluster_id(model, cluster);
        std::uint32_t bytes = 0;
        std::memcpy(&bytes, cluster.data(), cluster.size());
        const std::uint64_t key = static_cast<std::uint64_t>(cluster.size()) << 32 | bytes;
        Slot& slot = slots_[(key * 0x9E3779B97F4A7C15ull) >> (64 - index_bits)];
        if (slot.key != key) slot = {key, cluster_id(model, cluster)};
        return slot.id;
    }

private:
    static constexpr unsigned index_bits = 14;
    struct Slot {
        std::uint64_t key = 0;  // length << 32 | the bytes; never 0 for a cluster of 2 bytes or more
        TokenId id = 0;
    };
    std::vector<Slot> slots_;
};

os::FileDescriptor open_training_file(const std::string& train_file) {
    os::FileDescriptor file = os::open_named(train_file, O_RDONLY, open_failure_text);
    // Linux opens a directory for reading; it is as unusable as a missing file.
    struct stat status;
    if (::fstat(file.get(), &status) != 0) os::fail_with_os_error(open_failure_text, errno);
    if (S_ISDIR(status.st_mode)) os::fail_with_os_error(open_failure_text, EISDIR);
    return file;
}

}  // namespace

void chunk_to_ids(model::Data& model, std::string_view text, std::vector<TokenId>& ids) {
    // Most clusters of most texts are one code point. Their ids are kept in tables for the
    // duration of the call, so that a repeated cluster skips the keyed string hash and the map.
    // Only this function adds clusters meanwhile, and an id once given is never taken back, so
    // a remembered id stays right.
    std::array<std::int32_t, 128> ascii_ids;
    ascii_ids.fill(-1);
    ShortClusterCache short_clusters;
    text::for_each_cluster(text, [&](std::string_view cluster) {
        if (cluster.size() == 1) {
            // A one-byte cluster of well-formed UTF-8 is ASCII.
            std::int32_t& id = ascii_ids[static_cast<unsigned char>(cluster[0]) & 0x7F];
            if (id < 0) id = cluster_id(model, cluster);
            ids.push_back(static_cast<TokenId>(id));
        } else {
            ids.push_back(short_clusters.id(model, cluster));
        }
    });
}

void train(model::Data& model, const std::string& train_file, bool print_logs,
           const std::string& logs_file, os::WaitWritable console_wait) {
    // 1. The reserved entries come first, so they stay even when a later step fails.
    model.unicode_lookup.insert_or_assign(std::string(model::oov_key), oov_id);
    model.lookup.insert(oov_id, {});

    // 2. The training log, unless it is the training file or the checkpoint.
    refuse_log_that_is_training_data(print_logs, logs_file, train_file);
    TrainingLog log = open_training_log(print_logs, logs_file);
    ConsoleAndLogReport report(print_logs, log, console_wait);

    // 3. The training file and its chunk buffer.
    ChunkReader reader(open_training_file(train_file));
    print_line(start_line, console_wait);

    // 4. Every chunk: text, markers, ids, merges, checkpoint, separator. The text and id buffers
    //    get room for a whole chunk once and keep it: growing them by doubling would briefly
    //    hold the old and the new array at once, and keep a third more than a chunk needs.
    MergeLearner learner;
    std::string text;
    text.reserve(chunk_bytes);
    std::vector<TokenId> ids;
    ids.reserve(chunk_bytes);
    for (std::size_t chunk_index = 0;; ++chunk_index) {
        const std::optional<std::string_view> bytes = reader.next();
        if (!bytes) break;
        make_chunk_text(*bytes, text);
        ids.clear();
        chunk_to_ids(model, text, ids);
        learner.learn_merges(model, ids, chunk_index, report);
        save_checkpoint(model, console_wait);
        log.write(chunk_separator);
    }
    // 5. The files close as their owners go out of scope.
}

}  // namespace velkari::train
