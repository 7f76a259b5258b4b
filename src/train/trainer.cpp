// The training call: reserved entries, logs, the chunk loop over the training file (texts and
// ids from chunks.hpp), merge learning and a checkpoint after every chunk.
#include "train/trainer.hpp"

#include <cerrno>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <optional>
#include <sys/stat.h>

#include "os/error.hpp"
#include "os/file.hpp"
#include "tokenize/big_buffer.hpp"
#include "train/checkpoint.hpp"
#include "train/chunks.hpp"
#include "train/console.hpp"
#include "train/learn.hpp"
#include "train/report_lines.hpp"
#include "train/training_log.hpp"

namespace velkari::train {
namespace {

constexpr std::string_view open_failure_text = "Train File Not Existed";

os::FileDescriptor open_training_file(const std::string& train_file) {
    os::FileDescriptor file = os::open_named(train_file, O_RDONLY, open_failure_text);
    // Linux opens a directory for reading; it is as unusable as a missing file.
    struct stat status;
    if (::fstat(file.get(), &status) != 0) os::fail_with_os_error(open_failure_text, errno);
    if (S_ISDIR(status.st_mode)) os::fail_with_os_error(open_failure_text, EISDIR);
    return file;
}

// The allocator raises its threshold for mapping large blocks on their own each time such a
// block is freed, so the buffers freed above come back, in later chunks, from its heap, where
// freed room stays in the process: with 4 chunks the peak was 14 MiB higher. Handing the free
// room back after each chunk keeps the peak to what is in use.
void give_back_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace

void train(model::Data& model, const std::string& train_file, bool print_logs,
           const std::string& logs_file, os::WaitWritable console_wait) {
    const tokenize::WithoutHugePages steady_times;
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
    //    get room for a whole chunk at once: growing them by doubling would briefly hold the old
    //    and the new array at once, and keep a third more than a chunk needs. The read buffer,
    //    the text and the ids are freed before the merges are learned, where the call's memory
    //    peaks: none of them is read again until the next chunk.
    MergeLearner learner;
    std::string text;
    std::vector<TokenId> ids;
    for (std::size_t chunk_index = 0;; ++chunk_index) {
        const std::optional<std::string_view> bytes = reader.next();
        if (!bytes) break;
        text.reserve(chunk_bytes);
        make_chunk_text(*bytes, text);
        reader.release();
        ids.reserve(chunk_bytes);
        chunk_to_ids(model, text, ids);
        std::string().swap(text);
        learner.learn_merges(model, ids, chunk_index, report);
        give_back_free_memory();
        save_checkpoint(model, console_wait);
        log.write(chunk_separator);
    }
    // 5. The files close as their owners go out of scope.
}

}  // namespace velkari::train
