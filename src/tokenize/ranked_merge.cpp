// The rank-order merge loop: the merge table, the linked sequence, and the two queues.
#include "tokenize/ranked_merge.hpp"

#include <algorithm>
#include <bit>

namespace velkari::tokenize {
namespace {

// The table has at least 16 places per pair, up to 2^17 places (1 MiB), and at least 2 beyond:
// nearly every lookup then ends at its first place, found or empty. Whether a pair is learned
// is a branch the processor cannot guess for the pairs of a text, and a second probe adds a
// second such branch: sparse, the table made the merging 10 to 20 % faster than half full,
// though it no longer fits the first-level cache.
constexpr unsigned min_table_bits = 4;
constexpr std::size_t sparse_places_per_pair = 16;
constexpr std::size_t sparse_max_places = std::size_t{1} << 17;
constexpr std::size_t min_places_per_pair = 2;

// In a long text the positions of a rank are far apart and their nodes beyond the caches: the
// node of a position this far ahead is asked for while one merges. A short text does without
// (a loop of its own, as the test per position cost its paragraphs 2 %).
constexpr std::ptrdiff_t prefetch_distance = 8;
constexpr std::int32_t prefetch_min_positions = std::int32_t{1} << 15;

}  // namespace

MergeTable::MergeTable(const model::Merges& merges) {
    unsigned bits = min_table_bits;
    while ((std::size_t{1} << bits) < sparse_places_per_pair * merges.size() && (std::size_t{1} << bits) < sparse_max_places) {
        ++bits;
    }
    while ((std::size_t{1} << bits) < min_places_per_pair * merges.size()) ++bits;
    entries_.assign(std::size_t{1} << bits, empty);
    shift_ = 64 - bits;
    mask_ = entries_.size() - 1;
    // 1. The distinct merged ids in increasing order: a merged id's rank is its place there.
    for (const auto& [pair, merged_id] : merges) {
        monotone_ = monotone_ && merged_id > pair.left && merged_id > pair.right;
        merged_ids_.push_back(merged_id);
    }
    std::sort(merged_ids_.begin(), merged_ids_.end());
    merged_ids_.erase(std::unique(merged_ids_.begin(), merged_ids_.end()), merged_ids_.end());
    one_pair_per_merged_id_ = merged_ids_.size() == merges.size();
    const auto rank_of = [&](TokenId merged_id) {
        return static_cast<std::size_t>(std::lower_bound(merged_ids_.begin(), merged_ids_.end(), merged_id) -
                                        merged_ids_.begin());
    };
    // 2. The entries, and a pair of each rank.
    pairs_.resize(merged_ids_.size());
    for (const auto& [pair, merged_id] : merges) {
        const std::uint32_t key = pair.key();
        std::size_t i = (key * fibonacci_multiplier) >> shift_;
        while (entries_[i] != empty) i = (i + 1) & mask_;
        const std::size_t rank = rank_of(merged_id);
        entries_[i] = std::uint64_t{key} << 16 | rank;
        pairs_[rank] = pair;
    }
}

void RankedMerger::merge(const MergeTable& table, std::vector<TokenId>& ids) {
    Appender append = start(ids.size());
    for (const TokenId id : ids) append(id);
    ids = finish(table, append);
}

RankedMerger::Appender RankedMerger::start(std::size_t capacity) {
    nodes_.resize(capacity);
    return Appender(nodes_.data());
}

std::vector<TokenId> RankedMerger::finish(const MergeTable& table, const Appender& appender) {
    const std::int32_t n = appender.count_;
    if (n == 0) return {};
    std::vector<TokenId> ids(static_cast<std::size_t>(n) - run(table, n));
    sequence_into(ids.size(), ids.data());
    return ids;
}

void RankedMerger::finish_prefix_into(const MergeTable& table, std::int32_t length, std::vector<TokenId>& out) {
    if (length == 0) return;
    const std::size_t size = static_cast<std::size_t>(length) - run(table, length);
    const std::size_t at = out.size();
    out.resize(at + size);
    sequence_into(size, out.data() + at);
}

RankedMerger::Appender RankedMerger::grow(const Appender& appender, std::size_t capacity) {
    nodes_.resize(capacity);
    return Appender(nodes_.data() + appender.count_, appender.count_);
}

void RankedMerger::release_beyond(std::size_t capacity) {
    if (nodes_.capacity() > capacity) BigBuffer<Node>().swap(nodes_);
    for (std::vector<std::int32_t>& positions : queued_) {
        if (positions.capacity() > capacity) std::vector<std::int32_t>().swap(positions);
    }
}

// Merges the first `n` ids appended; returns the number of merges made. The nodes after them
// are not read or written.
std::size_t RankedMerger::run(const MergeTable& table, std::int32_t n) {
    nodes_[n - 1].next = none;
    size_ = n;
    table_ = &table;
    // A rank takes 16 bits in a node, `no_rank` apart; monotone merged ids are at least 1, so a
    // monotone model has fewer ranks than that.
    if (n < 2) return 0;
    return table.monotone() && table.one_pair_per_merged_id() && table.ranks() < no_rank ? run_ordered() : run_heap();
}

// Position 0 is never merged away: a merge keeps its left position.
void RankedMerger::sequence_into(std::size_t size, TokenId* out) const {
    std::int32_t p = 0;
    for (std::size_t k = 0; k < size; ++k) {
        out[k] = nodes_[p].id;
        p = nodes_[p].next;
    }
}

std::uint32_t RankedMerger::key_at(std::int32_t position) const noexcept {
    return TokenPair{nodes_[position].id, nodes_[nodes_[position].next].id}.key();
}

// --- In rank order, for trained models ------------------------------------------------------
//
// A node's `rank` is that of the pair that starts there, kept up to date by every merge that
// changes the pair, so a queued position is current exactly when its node holds the rank it was
// queued under: the pairs that one position holds over time are all different (its left id only
// grows, and while it stays, its right id only grows), and so are their ranks.

std::size_t RankedMerger::run_ordered() {
    if (queued_.size() < table_->ranks()) queued_.resize(table_->ranks());
    if (!queue_clear_) clear_queue();  // an earlier call ended early (out of memory)
    queue_clear_ = false;
    const std::size_t merges = size_ >= prefetch_min_positions ? merge_ordered<true>() : merge_ordered<false>();
    queue_clear_ = true;
    return merges;
}

template <bool prefetch>
std::size_t RankedMerger::merge_ordered() {
    const MergeTable& table = *table_;
    const MergeTable::View lookup = table.view();
    Node* const nodes = nodes_.data();
    const std::int32_t n = size_;
    std::size_t merges = 0;
    const auto push = [&](std::uint16_t rank, std::int32_t position) {
        rank_bits_[rank >> 6] |= std::uint64_t{1} << (rank & 63);
        queued_[rank].push_back(position);
    };
    // The pair at `position` becomes `merged_id` at `position`; its right half leaves the list.
    // The pairs on either side are looked up and queued; the ones they replace go stale. Inline
    // at both of its calls: a call costs the merging some 10 %.
    const auto merge_at = [&](std::int32_t position, TokenId merged_id) __attribute__((always_inline)) {
        ++merges;
        Node& node = nodes[position];
        Node& right = nodes[node.next];
        const std::int32_t after = right.next;
        const std::int32_t before = node.prev;
        node.id = merged_id;
        node.next = after;
        right.rank = no_rank;  // its queued positions go stale; nothing reads its links again
        if (after != none) {
            nodes[after].prev = position;
            const auto rank = static_cast<std::uint16_t>(lookup.find(TokenPair{merged_id, nodes[after].id}.key()));
            node.rank = rank;
            if (rank != no_rank) push(rank, position);
        } else {
            node.rank = no_rank;
        }
        if (before != none) {
            const auto rank = static_cast<std::uint16_t>(lookup.find(TokenPair{nodes[before].id, merged_id}.key()));
            nodes[before].rank = rank;
            if (rank != no_rank) push(rank, before);
        }
    };

    for (std::int32_t p = 0; p + 1 < n; ++p) {
        const auto rank = static_cast<std::uint16_t>(lookup.find(TokenPair{nodes[p].id, nodes[p + 1].id}.key()));
        nodes[p].rank = rank;
        if (rank != no_rank) push(rank, p);
    }

    // The non-empty ranks in increasing order, a word of bits at a time: merging rank r only
    // queues ranks after r, so the word read last is read again for them. Passing over the
    // empty words costs a read per 64 ranks of the model, once per call.
    const auto words = static_cast<std::uint32_t>((table.ranks() + 63) / 64);
    for (std::uint32_t word = 0; word < words;) {
        const std::uint64_t bits = rank_bits_[word];
        if (bits == 0) {
            ++word;
            continue;
        }
        rank_bits_[word] = bits & (bits - 1);
        const std::uint32_t r = word << 6 | static_cast<std::uint32_t>(std::countr_zero(bits));
        // Merging forms only pairs of later ranks, so this array does not change while it is read.
        std::vector<std::int32_t>& positions = queued_[r];
        const auto rank = static_cast<std::int32_t>(r);
        const TokenId merged_id = table.merged_id(rank);
        const TokenPair pair = table.pair(rank);
        const auto current = static_cast<std::uint16_t>(r);
        if (pair.left != pair.right) {
            // Occurrences of two distinct halves never overlap: any order gives the same result.
            if constexpr (prefetch) {
                const std::int32_t* const end = positions.data() + positions.size();
                const std::int32_t* ahead = positions.data() + std::min<std::ptrdiff_t>(prefetch_distance, end - positions.data());
                for (const std::int32_t p : positions) {
                    if (ahead != end) __builtin_prefetch(&nodes[*ahead++]);
                    if (nodes[p].rank == current) merge_at(p, merged_id);
                }
            } else {
                for (const std::int32_t p : positions) {
                    if (nodes[p].rank == current) merge_at(p, merged_id);
                }
            }
        } else {
            // A run of one id merges left to right from its start, in one walk; the positions
            // inside the run are skipped wherever they come, so that no sorting is needed.
            for (const std::int32_t p : positions) {
                if (nodes[p].rank != current) continue;
                const std::int32_t before = nodes[p].prev;
                if (before != none && nodes[before].id == pair.left) continue;  // inside a run
                for (std::int32_t q = p; q != none && nodes[q].rank == current; q = nodes[q].next) merge_at(q, merged_id);
            }
        }
        positions.clear();
    }
    return merges;
}

void RankedMerger::clear_queue() {
    for (std::vector<std::int32_t>& positions : queued_) positions.clear();
    rank_bits_.fill(0);
}

// --- The heap, for any other model ----------------------------------------------------------

bool RankedMerger::current(const Entry& entry) const noexcept {
    return nodes_[entry.position].next >= 0 && key_at(entry.position) == entry.key;
}

void RankedMerger::queue_pair(std::int32_t position) {
    if (position < 0 || nodes_[position].next < 0) return;
    const std::uint32_t key = key_at(position);
    const std::int32_t rank = table_->find(key);
    if (rank == MergeTable::absent) return;
    heap_.push_back({rank, {position, key}});
    std::push_heap(heap_.begin(), heap_.end(), later);
}

// The pair at `position` becomes `merged_id` at `position`; its right half leaves the list. The
// two pairs this forms are queued; the pairs the halves had with their neighbours go stale.
void RankedMerger::merge_at(std::int32_t position, TokenId merged_id) {
    Node& node = nodes_[position];
    const std::int32_t right = node.next;
    const std::int32_t after = nodes_[right].next;
    node.id = merged_id;
    node.next = after;
    if (after >= 0) nodes_[after].prev = position;
    nodes_[right].next = removed;
    queue_pair(node.prev);
    queue_pair(position);
}

// One pass over `batch_`, every queued entry of `merged_id`: the leftmost current pair decides
// which pair is merged, and each of its occurrences that is current when the pass starts is
// merged left to right. An occurrence is either merged away by the one before it (a run of
// (x, x)) or untouched by it, so checking it again when its turn comes is enough. Entries of
// other pairs with the same merged id go to `kept_`, for the next pass.
std::size_t RankedMerger::merge_batch(TokenId merged_id) {
    kept_.clear();
    std::erase_if(batch_, [&](const Entry& entry) { return !current(entry); });
    if (batch_.empty()) return 0;
    // A pair formed twice at one place (possible when a merged id can equal one of its halves)
    // is one occurrence.
    std::sort(batch_.begin(), batch_.end(), [](const Entry& a, const Entry& b) { return a.position < b.position; });
    batch_.erase(std::unique(batch_.begin(), batch_.end(),
                             [](const Entry& a, const Entry& b) { return a.position == b.position; }),
                 batch_.end());
    const std::uint32_t chosen = batch_.front().key;
    std::size_t merges = 0;
    for (const Entry& entry : batch_) {
        if (entry.key != chosen) {
            kept_.push_back(entry);
        } else if (current(entry)) {
            merge_at(entry.position, merged_id);
            ++merges;
        }
    }
    return merges;
}

// Every current learned pair has an entry in the heap, so its top current entry is the smallest
// merged id at its leftmost place. A pass takes every entry of that merged id first: the pairs
// that its merges form, whatever their merged id, wait for a later pass, as in the definition.
std::size_t RankedMerger::run_heap() {
    heap_.clear();
    std::size_t merges = 0;
    const std::int32_t n = size_;
    for (std::int32_t p = 0; p + 1 < n; ++p) queue_pair(p);
    while (!heap_.empty()) {
        const std::int32_t rank = heap_.front().rank;
        batch_.clear();
        while (!heap_.empty() && heap_.front().rank == rank) {
            batch_.push_back(heap_.front().entry);
            std::pop_heap(heap_.begin(), heap_.end(), later);
            heap_.pop_back();
        }
        merges += merge_batch(table_->merged_id(rank));
        for (const Entry& entry : kept_) {
            heap_.push_back({rank, entry});
            std::push_heap(heap_.begin(), heap_.end(), later);
        }
    }
    return merges;
}

}  // namespace velkari::tokenize
