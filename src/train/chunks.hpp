// The training file as a series of chunk texts: fixed-size reads, UTF-8 sequences cut by a read
// carried to the next chunk, decoding with replacement and the chat markers; and the ids of a
// chunk's clusters, which grow the symbol table.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/data.hpp"
#include "os/file.hpp"
#include "types.hpp"

namespace velkari::train {

// Not 3 MiB: a fixed size of the training format that decides where chunks (and so learning
// runs) begin and end.
inline constexpr std::size_t chunk_bytes = 3'067'833;

// Reads the training file one chunk at a time into one buffer of `chunk_bytes`. A chunk is what
// one read returned, less a UTF-8 sequence cut off at its end: those (at most 3) bytes are carried
// to the front of the buffer and the next read fills the rest, so a character split by a read
// reaches the decoder whole and a chunk never exceeds the buffer.
class ChunkReader {
public:
    explicit ChunkReader(os::FileDescriptor file);

    // The bytes of the next chunk, valid until the next call; empty at the end of the file.
    // A failed read is the fault "To Work: <OS error>".
    std::optional<std::string_view> next();

    // Frees the buffer while the chunk is learned from (the bytes last returned are then gone);
    // the next call takes a new one. The carried bytes are kept apart.
    void release() noexcept { buffer_.reset(); }

private:
    os::FileDescriptor file_;
    std::unique_ptr<char[]> buffer_;
    std::array<char, 4> carried_bytes_{};
    std::size_t carried_ = 0;
    bool at_end_ = false;
};

// Every "<|im_start|>" and then every "<|im_end|>" becomes "^".
void replace_chat_markers(std::string& text);

// The chunk text: `bytes` decoded with replacement, markers replaced, in `text` (emptied first).
void make_chunk_text(std::string_view bytes, std::string& text);

// The id of the reserved key "oov" in a trained model, and of clusters once every id is in use.
inline constexpr TokenId oov_id = 0;

// Appends the id of every grapheme cluster of `text` to `ids`, giving each cluster the model has
// not seen a new id (entries in `unicode_lookup` and `lookup`).
void chunk_to_ids(model::Data& model, std::string_view text, std::vector<TokenId>& ids);

}  // namespace velkari::train
