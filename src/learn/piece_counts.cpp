// Counting pieces on several threads: each counts a share of the texts into a map of its own,
// and the maps are added up at the end.
#include "learn/piece_counts.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "os/worker_pool.hpp"
#include "text/utf8.hpp"

namespace velkari::learn {
namespace {

void add_to(TextCounts& into, TextCounts&& from) {
    if (into.empty()) {
        into = std::move(from);
        return;
    }
    for (auto& [text, count] : from) into[text] += count;
}

// Where a long text may be cut for counting without changing its pieces: after a line feed that
// an ASCII letter or digit follows. A line feed ends its cluster (GB4) and its whitespace run under
// every rule (only U+0020 joins a word), and the letter starts a piece. The first such place at
// or after `from`, or the text's end.
std::size_t safe_cut(std::string_view text, std::size_t from) {
    for (std::size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        if (at + 1 >= text.size()) break;
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9')) return at + 1;
    }
    return text.size();
}

}  // namespace

std::size_t count_pieces(std::span<const std::string_view> texts, text::PieceRule rule, bool keep_texts,
                         bool hold_last, std::size_t threads, CorpusCounts& counts) {
    // 1. The held-back piece: the last one of the last text.
    std::size_t held = 0;
    std::vector<std::string_view> views(texts.begin(), texts.end());
    if (hold_last && !views.empty()) {
        std::string_view last_piece;
        text::for_each_piece(views.back(), rule, [&](std::string_view piece) { last_piece = piece; });
        held = last_piece.size();
        views.back().remove_suffix(held);
    }
    // 2. Shares of about equal bytes, taken by the threads in turn as they finish, some sixteen a
    // thread so that the threads end close together (each keeps one map across its shares); a
    // long text is cut where its pieces allow, so that one large file keeps every thread busy too.
    std::size_t bytes = 0;
    for (const auto text : views) bytes += text.size();
    constexpr std::size_t share_min_bytes = std::size_t{1} << 18;
    const std::size_t share_bytes = std::max(share_min_bytes, bytes / (16 * std::max<std::size_t>(threads, 1)) + 1);
    std::vector<std::string_view> parts;
    parts.reserve(views.size());
    for (std::string_view text : views) {
        while (text.size() > 2 * share_bytes) {
            const std::size_t cut = safe_cut(text, share_bytes);
            parts.push_back(text.substr(0, cut));
            text.remove_prefix(cut);
        }
        parts.push_back(text);
    }
    std::vector<std::span<const std::string_view>> shares;
    for (std::size_t begin = 0, at = 0, size = 0; at < parts.size();) {
        size += parts[at++].size();
        if (size >= share_bytes || at == parts.size()) {
            shares.emplace_back(parts.data() + begin, at - begin);
            begin = at;
            size = 0;
        }
    }
    std::atomic<std::size_t> next_share{0};
    std::mutex merged_lock;
    std::vector<TextCounts> merged_pieces;
    const auto work = [&] {
        TextCounts pieces;
        for (std::size_t share; (share = next_share.fetch_add(1)) < shares.size();) {
            for (const std::string_view text : shares[share]) {
                text::for_each_piece(text, rule, [&](std::string_view piece) {
                    const auto found = pieces.find(piece);
                    if (found != pieces.end()) {
                        ++found->second;
                    } else {
                        pieces.emplace(std::string(piece), 1);
                    }
                });
            }
        }
        const std::lock_guard lock(merged_lock);
        merged_pieces.push_back(std::move(pieces));
    };
    const std::size_t helpers = std::min(threads, shares.size()) > 0 ? std::min(threads, shares.size()) - 1 : 0;
    // A worker that throws (out of memory) would end the process: the work is wrapped so that the
    // fault comes back here instead.
    std::exception_ptr failure;
    std::mutex failure_lock;
    os::run_on_threads(helpers, [&]() noexcept {
        try {
            work();
        } catch (...) {
            const std::lock_guard lock(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
    // 3. Added up: sums, so the order of the maps does not matter.
    for (auto& pieces : merged_pieces) add_to(counts.pieces, std::move(pieces));
    if (keep_texts) {
        for (const std::string_view text : views) {
            if (!text.empty()) ++counts.texts[std::string(text)];
        }
    }
    counts.bytes += bytes;
    counts.text_count += views.size();
    return held;
}

void count_bytes(std::string_view block, bool last, std::string& carry, text::PieceRule rule, std::size_t threads,
                 CorpusCounts& counts) {
    // 1. The text so far: what the last block left, then this one, less a character it cuts off.
    std::string bytes = std::move(carry);
    carry.clear();
    bytes.append(block);
    const std::size_t cut = last ? 0 : text::incomplete_tail_length(bytes);
    std::string tail = bytes.substr(bytes.size() - cut);
    bytes.resize(bytes.size() - cut);
    const std::string text = text::validate_utf8(bytes) ? text::decode_with_replacement(bytes) : std::move(bytes);
    // 2. Its pieces, but the last unless the text ends here.
    const std::string_view view(text);
    const std::uint64_t texts_before = counts.text_count;
    const std::size_t held = count_pieces(std::span(&view, 1), rule, false, !last, threads, counts);
    counts.text_count = texts_before + (last ? 1 : 0);
    carry.assign(text, text.size() - held, held);
    carry += tail;
}

}  // namespace velkari::learn
