// Chunked reading of the training file and the making of each chunk's text.
#include "train/chunks.hpp"

#include <cerrno>
#include <cstring>

#include "os/error.hpp"
#include "text/utf8.hpp"
#include "tokenize/cluster_id_cache.hpp"

namespace velkari::train {
namespace {

constexpr std::string_view read_failure_text = "To Work";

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

}  // namespace

ChunkReader::ChunkReader(os::FileDescriptor file) : file_(std::move(file)) {}

std::optional<std::string_view> ChunkReader::next() {
    if (at_end_) return std::nullopt;
    if (!buffer_) buffer_.reset(new char[chunk_bytes]);
    std::memcpy(buffer_.get(), carried_bytes_.data(), carried_);
    for (;;) {
        const long got = os::read_some(file_.get(), buffer_.get() + carried_, chunk_bytes - carried_);
        if (got < 0) os::fail_with_os_error(read_failure_text, errno);
        const std::size_t filled = carried_ + static_cast<std::size_t>(got);
        if (got == 0) {
            // Bytes still carried at the end of the file are an incomplete sequence; they are a
            // chunk of their own, which decodes to U+FFFD.
            at_end_ = true;
            carried_ = 0;
            if (filled == 0) return std::nullopt;
            return std::string_view(buffer_.get(), filled);
        }
        const std::string_view bytes(buffer_.get(), filled);
        const std::size_t tail = text::incomplete_tail_length(bytes);
        carried_ = tail;
        // A read that returned only the start of a sequence (possible from a pipe) gives no
        // chunk: the next read completes it.
        if (tail == filled) continue;
        std::memcpy(carried_bytes_.data(), bytes.data() + filled - tail, tail);
        return bytes.substr(0, filled - tail);
    }
}

// The markers cannot overlap each other or themselves, and "^" occurs in neither, so a single
// left-to-right pass replacing both gives the same text as replacing all of the first and then
// all of the second. The text only shrinks, so it is rewritten in place.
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

void make_chunk_text(std::string_view bytes, std::string& text) {
    text.clear();
    text::append_with_replacement(text, bytes);
    replace_chat_markers(text);
}

void chunk_to_ids(model::Data& model, std::string_view text, std::vector<TokenId>& ids) {
    // Most clusters of most texts are one code point. Their ids are remembered for the duration
    // of the call, so that a repeated cluster skips the keyed string hash and the map. Only this
    // function adds clusters meanwhile, and an id once given is never taken back, so a
    // remembered id stays right.
    tokenize::ClusterIdCache cluster_id_cache;
    const auto look_up = [&](std::string_view cluster) -> std::int32_t { return cluster_id(model, cluster); };
    cluster_id_cache.map_text(text, look_up, [&](std::int32_t id) { ids.push_back(static_cast<TokenId>(id)); });
}

}  // namespace velkari::train
