// The kept threads: each waits for the next round of work, takes part if the round still needs a
// helper, and tells the caller when it is done. The pool is never destroyed (its threads may
// still be waiting when the process exits), and a forked child gets a new, empty one.
#include "os/worker_pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace velkari::os {
namespace {

class Pool {
public:
    // False when another caller's round holds the threads: waiting for it could deadlock a
    // caller that holds a lock the other round needs (the interpreter's).
    bool run(std::size_t helpers, const std::function<void()>& work, const std::function<void()>& own_work) noexcept {
        const std::unique_lock serial(rounds_, std::try_to_lock);
        if (!serial.owns_lock()) return false;
        std::size_t taking_part = 0;
        {
            std::unique_lock hold(lock_);
            grow_to(std::min(helpers, max_kept_threads), hold);
            taking_part = std::min(helpers, threads_);
            work_ = &work;
            wanted_ = taking_part;
            running_ = taking_part;
            ++round_;
        }
        if (taking_part > 0) wake_.notify_all();
        own_work();
        std::unique_lock hold(lock_);
        done_.wait(hold, [&] { return running_ == 0; });
        work_ = nullptr;
        return true;
    }

private:
    void grow_to(std::size_t count, std::unique_lock<std::mutex>&) noexcept {
        while (threads_ < count) {
            try {
                std::thread(&Pool::serve, this, round_).detach();
            } catch (const std::system_error&) {
                return;  // no more threads to be had: those there are do the work
            } catch (const std::bad_alloc&) {
                return;
            }
            ++threads_;
        }
    }

    void serve(std::uint64_t seen) noexcept {
        std::unique_lock hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return round_ != seen && wanted_ > 0; });
            seen = round_;
            --wanted_;
            const std::function<void()>* work = work_;
            hold.unlock();
            (*work)();
            hold.lock();
            if (--running_ == 0) done_.notify_one();
        }
    }

    std::mutex rounds_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void()>* work_ = nullptr;
    std::uint64_t round_ = 0;
    std::size_t threads_ = 0;
    std::size_t wanted_ = 0;   // helpers the round still needs
    std::size_t running_ = 0;  // helpers of the round that have not finished
};

Pool* pool = nullptr;
std::once_flag made;

void forget_in_child() noexcept { pool = new (std::nothrow) Pool(); }

Pool* the_pool() noexcept {
    std::call_once(made, [] {
        pool = new (std::nothrow) Pool();
        ::pthread_atfork(nullptr, nullptr, forget_in_child);
    });
    return pool;
}

}  // namespace

void run_on_threads(std::size_t helpers, const std::function<void()>& work,
                    const std::function<void()>& own_work) noexcept {
    Pool* kept = helpers == 0 ? nullptr : the_pool();
    if (kept == nullptr || !kept->run(helpers, work, own_work)) own_work();
}

}  // namespace velkari::os
