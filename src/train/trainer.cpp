// The training call: reserved entries, logs, the chunk loop over the training file, the symbol
// table (`chunk_to_ids`), merge learning and a checkpoint after every chunk.
#include "train/trainer.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>

#include "text/grapheme.hpp"
#include "text/utf8.hpp"
#include "train/checkpoint.hpp"
#include "train/console.hpp"
#include "train/learn.hpp"
#include "train/posix_file.hpp"
#include "train/report_lines.hpp"
#include "train/training_log.hpp"

namespace velkari::train {
namespace {

// Not 3 MiB: a fixed size of the training format that decides where chunks (and so learning
// runs) begin and end.
constexpr std::size_t chunk_bytes = 3'067'833;
constexpr TokenId oov_id = 0;

constexpr std::string_view open_failure_text = "Train File Not Existed";
constexpr std::string_view read_failure_text = "To Work";

// Reads the training file one chunk at a time into one buffer of `chunk_bytes`. A chunk is what
// one read returned, less a UTF-8 sequence cut off at its end: those (at most 3) bytes are carried
// to the front of the buffer and the next read fills the rest, so a character split by a read
// reaches the decoder whole and a chunk never exceeds the buffer.
class ChunkReader {
public:
    explicit ChunkReader(FileDescriptor file)
        : file_(std::move(file)), buffer_(new char[chunk_bytes]) {}

    // The bytes of the next chunk, valid until the next call; empty at the end of the file.
    std::optional<std::string_view> next() {
        if (at_end_) return std::nullopt;
        if (carried_ != 0) std::memmove(buffer_.get(), buffer_.get() + chunk_end_, carried_);
        for (;;) {
            const long got = read_some(file_.get(), buffer_.get() + carried_, chunk_bytes - carried_);
            if (got < 0) fail_with_os_error(read_failure_text, errno);
            const std::size_t filled = carried_ + static_cast<std::size_t>(got);
            if (got == 0) {
                // Bytes still carried at the end of the file are an incomplete sequence; they
                // are a chunk of their own, which decodes to U+FFFD.
                at_end_ = true;
                carried_ = 0;
                if (filled == 0) return std::nullopt;
                return std::string_view(buffer_.get(), filled);
            }
            const std::string_view bytes(buffer_.get(), filled);
            const std::size_t tail = text::incomplete_tail_length(bytes);
            carried_ = tail;
            // A read that returned only the start of a sequence (possible from a pipe) gives
            // no chunk: the next read completes it.
            if (tail == filled) continue;
            chunk_end_ = filled - tail;
            return bytes.substr(0, chunk_end_);
        }
    }

private:
    FileDescriptor file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t chunk_end_ = 0;  // where the carried bytes stand in the buffer
    std::size_t carried_ = 0;
    bool at_end_ = false;
};

// Every "<|im_start|>" and then every "<|im_end|>" becomes "^". The markers cannot overlap each
// other or themselves, and "^" occurs in neither, so a single left-to-right pass replacing both
// gives the same text as two passes.
void replace_chat_markers(std::string& text) {
    constexpr std::string_view marker_start = "<|im_";
    constexpr std::string_view start_marker = "<|im_start|>";
    constexpr std::string_view end_marker = "<|im_end|>";
    std::size_t found = text.find(marker_start);
    if (found == std::string::npos) return;
    std::size_t out = found;
    std::size_t in = found;
    while (found != std::string::npos) {
        if (out != in) std::memmove(text.data() + out, text.data() + in, found - in);
        out += found - in;
        const std::string_view rest = std::string_view(text).substr(found);
        if (rest.starts_with(start_marker)) {
            text[out++] = '^';
            in = found + start_marker.size();
        } else if (rest.starts_with(end_marker)) {
            text[out++] = '^';
            in = found + end_marker.size();
        } else {
            text[out++] = '<';
            in = found + 1;
        }
        found = text.find(marker_start, in);
    }
    std::memmove(text.data() + out, text.data() + in, text.size() - in);
    text.resize(out + (text.size() - in));
}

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

FileDescriptor open_training_file(const std::string& train_file) {
    FileDescriptor file = open_named(train_file, O_RDONLY, open_failure_text);
    // Linux opens a directory for reading; it is as unusable as a missing file.
    struct stat status;
    if (::fstat(file.get(), &status) != 0) fail_with_os_error(open_failure_text, errno);
    if (S_ISDIR(status.st_mode)) fail_with_os_error(open_failure_text, EISDIR);
    return file;
}

}  // namespace

void chunk_to_ids(model::Data& model, std::string_view text, std::vector<TokenId>& ids) {
    // Most clusters of most texts are a single ASCII byte; a table of their ids spares those a
    // hash lookup after the first. Only this function adds clusters meanwhile, so it stays true.
    std::array<std::int32_t, 128> ascii_ids;
    ascii_ids.fill(-1);
    text::for_each_cluster(text, [&](std::string_view cluster) {
        if (cluster.size() == 1) {
            // A one-byte cluster of well-formed UTF-8 is ASCII.
            std::int32_t& id = ascii_ids[static_cast<unsigned char>(cluster[0]) & 0x7F];
            if (id < 0) id = cluster_id(model, cluster);
            ids.push_back(static_cast<TokenId>(id));
        } else {
            ids.push_back(cluster_id(model, cluster));
        }
    });
}

void train(model::Data& model, const std::string& train_file, bool print_logs,
           const std::string& logs_file) {
    // 1. The reserved entries come first, so they stay even when a later step fails.
    model.unicode_lookup.insert_or_assign(std::string(model::oov_key), oov_id);
    model.lookup.insert(oov_id, {});

    // 2. The training log.
    TrainingLog log = open_training_log(print_logs, logs_file);
    ConsoleReport report(print_logs, log);

    // 3. The training file and its chunk buffer.
    ChunkReader reader(open_training_file(train_file));
    print_line(start_line);

    // 4. Every chunk: text, markers, ids, merges, checkpoint, separator. The text and id buffers
    //    keep their room from chunk to chunk.
    MergeLearner learner;
    std::string text;
    std::vector<TokenId> ids;
    for (std::size_t chunk_index = 0;; ++chunk_index) {
        const std::optional<std::string_view> bytes = reader.next();
        if (!bytes) break;
        text.clear();
        text::append_with_replacement(text, *bytes);
        replace_chat_markers(text);
        ids.clear();
        chunk_to_ids(model, text, ids);
        learner.learn_merges(model, ids, chunk_index, report);
        save_checkpoint(model);
        log.write(chunk_separator);
    }
    // 5. The files close as their owners go out of scope.
}

}  // namespace velkari::train
