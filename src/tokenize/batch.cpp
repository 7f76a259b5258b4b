// The batch: a shared index of the next text, one result slot per text, on the process's kept
// threads.
#include "tokenize/batch.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "os/worker_pool.hpp"

namespace velkari::tokenize {
namespace {

// Waking a kept thread and handing it work costs some microseconds, and a thread's first use sets
// up a few hundred kilobytes of tables (the cluster cache, the merger's buckets): worth it from
// about this much text per thread.
constexpr std::size_t min_bytes_per_thread = std::size_t{32} << 10;

std::size_t useful_threads(std::span<const std::string_view> texts, std::size_t threads) {
    std::size_t bytes = 0;
    for (const std::string_view text : texts) bytes += text.size();
    return std::max<std::size_t>(1, std::min({threads, texts.size(), bytes / min_bytes_per_thread}));
}

}  // namespace

std::vector<std::vector<TokenId>> encode_batch(std::span<const std::string_view> texts, std::size_t threads,
                                               const EncodeText& encode) {
    std::vector<std::vector<TokenId>> results(texts.size());
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
    const auto work = [&]() noexcept {
        try {
            for (std::size_t i = next++; i < texts.size(); i = next++) results[i] = encode(texts[i]);
        } catch (...) {
            next = texts.size();
            const std::lock_guard hold(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    os::run_on_threads(useful_threads(texts, threads) - 1, work);
    if (failure) std::rethrow_exception(failure);
    return results;
}

}  // namespace velkari::tokenize
