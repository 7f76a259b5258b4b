// Threads kept for the life of the process, so that work split over several threads does not
// start them anew each time, and the tables each thread keeps for itself (the cluster-id cache,
// the merge loop's buffers) stay warm between calls.
#pragma once

#include <cstddef>
#include <functional>

namespace velkari::os {

// Runs `work` on up to `helpers` kept threads at once and `own_work` on the calling thread, and
// returns when every run has returned; neither may throw. Threads are started the first time they
// are needed, at most `max_kept_threads` in all; when no thread can be started, or the threads are
// busy with another caller's work, fewer help (none), so `own_work` must see to it that the work
// gets done. A forked child starts with no threads: the parent's do not exist there.
void run_on_threads(std::size_t helpers, const std::function<void()>& work,
                    const std::function<void()>& own_work) noexcept;

// `work` on the calling thread and up to `helpers` kept threads.
inline void run_on_threads(std::size_t helpers, const std::function<void()>& work) noexcept {
    run_on_threads(helpers, work, work);
}

inline constexpr std::size_t max_kept_threads = 64;

}  // namespace velkari::os
