// The rank-order merge loop: merges in the order the model learned them (the smallest merged id
// first), over a sequence of ids.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "model/data.hpp"
#include "tokenize/big_buffer.hpp"
#include "types.hpp"

namespace velkari::tokenize {

// `merges` as one open-addressed table of 8-byte entries (pair key << 16 | rank), mostly empty:
// a lookup is a multiply and, nearly always, one read, where the map costs a node hop. A pair's
// rank is the place of its merged id among the model's distinct merged ids, in increasing
// order, so that tables indexed by rank are as small as the model. Built once per model and
// read by any number of threads.
class MergeTable {
public:
    static constexpr std::int32_t absent = -1;

    explicit MergeTable(const model::Merges& merges);

    // The table's fields by value. A loop that also stores through 64-bit pointers keeps them
    // in registers this way; reading them from the table, it would read them again after every
    // such store, which could have changed them as far as the compiler knows.
    class View {
    public:
        // The rank of `key` (a `TokenPair::key()`), or `absent`.
        std::int32_t find(std::uint32_t key) const noexcept {
            for (std::size_t i = (key * fibonacci_multiplier) >> shift_;; i = (i + 1) & mask_) {
                const std::uint64_t entry = entries_[i];
                if (entry >> 16 == key) return static_cast<std::int32_t>(entry & 0xFFFF);
                if (entry == empty) return absent;
            }
        }

    private:
        friend class MergeTable;
        View(const std::uint64_t* entries, unsigned shift, std::size_t mask) noexcept
            : entries_(entries), shift_(shift), mask_(mask) {}
        const std::uint64_t* entries_;
        unsigned shift_;
        std::size_t mask_;
    };
    View view() const noexcept { return {entries_.data(), shift_, mask_}; }

    // The rank of `key` (a `TokenPair::key()`), or `absent`.
    std::int32_t find(std::uint32_t key) const noexcept { return view().find(key); }

    // Whether every merged id exceeds both of its halves, as in a trained model (a new cluster
    // takes the next free id): then a merge only ever forms pairs that come later in rank order.
    bool monotone() const noexcept { return monotone_; }
    // Whether no two pairs share a merged id, as in a trained model.
    bool one_pair_per_merged_id() const noexcept { return one_pair_per_merged_id_; }

    std::size_t ranks() const noexcept { return merged_ids_.size(); }
    TokenId merged_id(std::int32_t rank) const noexcept { return merged_ids_[static_cast<std::size_t>(rank)]; }
    bool is_merged_id(TokenId id) const noexcept { return std::binary_search(merged_ids_.begin(), merged_ids_.end(), id); }
    // The pair of a rank, when every merged id has one pair.
    TokenPair pair(std::int32_t rank) const noexcept { return pairs_[static_cast<std::size_t>(rank)]; }

private:
    // No entry has all of its top 16 bits set: a key takes 32 bits above the 16 of the id.
    static constexpr std::uint64_t empty = ~std::uint64_t{0};

    std::vector<std::uint64_t> entries_;
    std::vector<TokenId> merged_ids_;  // by rank
    std::vector<TokenPair> pairs_;     // by rank, one of the pairs of each
    unsigned shift_ = 0;
    std::size_t mask_ = 0;
    bool monotone_ = true;
    bool one_pair_per_merged_id_ = true;
};

// Merges `ids` in place: while some adjacent pair is a learned merge, take the smallest merged id
// m among them and the leftmost pair with merged id m, and rewrite every occurrence of that pair,
// left to right without overlap (as `merge_pair` does), into m. The result is the same as that
// definition carried out by rescanning, at a cost that grows with the number of merges applied.
//
// The sequence is a linked list over positions; every adjacent learned pair formed is queued
// under the rank of its merged id, as a position that may go stale and is checked when it comes
// out. In a trained model (monotone, one pair per merged id, see MergeTable) a merge never forms
// a pair that ranks at or before the one being merged, so the queue is one array of positions
// per rank, visited in increasing order, and a position is current while its node still holds
// that rank. Any other model gets a heap ordered by (rank, position), which also serves pairs
// that a merge forms with a merged id at or below its own, and pairs that share a merged id take
// one pass each over the entries of that id.
class RankedMerger {
    struct Node;

public:
    RankedMerger() = default;
    RankedMerger(const RankedMerger&) = delete;
    RankedMerger& operator=(const RankedMerger&) = delete;

    void merge(const MergeTable& table, std::vector<TokenId>& ids);

    // The same in steps, for a caller that makes the ids one at a time: `start` for at most
    // `capacity` ids, the appender it returns called with each id in order, then `finish`,
    // which merges and returns the ids.
    class Appender {
    public:
        void operator()(TokenId id) noexcept {
            *at_++ = {count_ - 1, count_ + 1, id, no_rank};
            ++count_;
        }

    private:
        friend class RankedMerger;
        explicit Appender(Node* at, std::int32_t count = 0) noexcept : at_(at), count_(count) {}
        Node* at_;
        std::int32_t count_;
    };
    Appender start(std::size_t capacity);
    std::vector<TokenId> finish(const MergeTable& table, const Appender& appender);

    // For a caller that merges a long text piece by piece, in a buffer of a bounded size: the
    // ids appended so far, the room for them, and, where the caller knows that no merge can
    // join the ids before `length` with those after, the merge of the first `length` ids,
    // added to the end of `out` (the ids after them are left as appended, unmerged).
    std::int32_t appended(const Appender& appender) const noexcept { return appender.count_; }
    TokenId appended_id(std::int32_t position) const noexcept { return nodes_[position].id; }
    std::size_t capacity() const noexcept { return nodes_.size(); }
    void finish_prefix_into(const MergeTable& table, std::int32_t length, std::vector<TokenId>& out);
    // Room for `capacity` ids, keeping the ids appended; the appender to go on with.
    Appender grow(const Appender& appender, std::size_t capacity);
    // Frees the buffers if they hold more than `capacity` ids, so that a thread's merger does not
    // keep what one unusual call needed.
    void release_beyond(std::size_t capacity);

private:
    static constexpr std::int32_t none = -1;
    static constexpr std::int32_t removed = -2;  // `next` of a position merged into its left
    static constexpr std::uint16_t no_rank = 0xFFFF;

    struct Node {
        std::int32_t prev;
        std::int32_t next;  // `none` at the end; `removed` once merged away (heap merging only)
        TokenId id;
        std::uint16_t rank;  // of the pair that starts here, or `no_rank` (ordered merging only)
    };

    std::size_t run(const MergeTable& table, std::int32_t n);
    void sequence_into(std::size_t size, TokenId* out) const;
    std::uint32_t key_at(std::int32_t position) const noexcept;

    // In rank order, for trained models; returns the number of merges made, as run_heap does.
    std::size_t run_ordered();
    template <bool prefetch>
    std::size_t merge_ordered();
    void clear_queue();

    // By heap, for any other model.
    // An adjacent pair as it was when formed: still current while the position holds `key`.
    struct Entry {
        std::int32_t position;
        std::uint32_t key;
    };
    struct Ranked {
        std::int32_t rank;
        Entry entry;
    };
    std::size_t run_heap();
    bool current(const Entry& entry) const noexcept;
    void queue_pair(std::int32_t position);
    void merge_at(std::int32_t position, TokenId merged_id);
    std::size_t merge_batch(TokenId merged_id);
    static bool later(const Ranked& a, const Ranked& b) noexcept {
        return a.rank != b.rank ? a.rank > b.rank : a.entry.position > b.entry.position;
    }

    const MergeTable* table_ = nullptr;
    BigBuffer<Node> nodes_;
    std::int32_t size_ = 0;  // of the sequence in `nodes_`

    // The queue by rank: positions per rank, and a bit per rank that marks the non-empty ones.
    // Every rank is emptied as it is visited, so a call that runs to its end leaves the queue
    // empty for the next one.
    std::vector<std::vector<std::int32_t>> queued_;
    std::array<std::uint64_t, token_id_limit / 64> rank_bits_{};
    bool queue_clear_ = true;

    std::vector<Ranked> heap_;
    // The entries of the rank being merged, and those kept back for a later pass of it.
    std::vector<Entry> batch_;
    std::vector<Entry> kept_;
};

}  // namespace velkari::tokenize
