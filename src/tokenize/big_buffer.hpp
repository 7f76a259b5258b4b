// A vector for the index's large per-position buffers (tens of megabytes for a full chunk).
#pragma once

#include <sys/mman.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace velkari::tokenize {

// Whether the large buffers that this thread makes ask for huge pages (see `allocate`). Training
// turns it off: where the kernel compacts memory to make a huge page at the fault that asks for
// it, some fresh runs of a chunk spent 0.06-0.13 s more in the kernel than others, so its time
// was bimodal; on 4 KiB pages, faulted in by one call per buffer, 20 fresh runs stay within 10 %
// of their median. The price is the TLB: measured on 4 chunks, 0.46 s where huge pages gave
// 0.33 s (and 1 or 2 fresh runs in 20 at 1.5-2.4x).
inline thread_local bool huge_pages_wanted = true;

class WithoutHugePages {
public:
    WithoutHugePages() noexcept : saved_(huge_pages_wanted) { huge_pages_wanted = false; }
    ~WithoutHugePages() { huge_pages_wanted = saved_; }
    WithoutHugePages(const WithoutHugePages&) = delete;
    WithoutHugePages& operator=(const WithoutHugePages&) = delete;

private:
    bool saved_;
};

// Growing the vector leaves new elements uninitialised instead of zeroing them: every element
// is written before it is read, and zeroing a fresh buffer first costs a second pass over it.
template <class T>
class UninitialisedAllocator : public std::allocator<T> {
public:
    static constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };

    UninitialisedAllocator() noexcept = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

    // Buffers of megabytes are read at scattered places; on 4 KiB pages nearly every such read
    // misses the TLB, so large buffers ask for transparent huge pages (2 MiB).
    T* allocate(std::size_t count) {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < huge_page_bytes) return std::allocator<T>::allocate(count);
        const std::size_t rounded = (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
        void* memory = std::aligned_alloc(huge_page_bytes, rounded);
        if (memory == nullptr) throw std::bad_alloc();
        if (huge_pages_wanted) ::madvise(memory, rounded, MADV_HUGEPAGE);  // a hint: without it the buffer still works
        return static_cast<T*>(memory);
    }
    void deallocate(T* pointer, std::size_t count) noexcept {
        if (count * sizeof(T) < huge_page_bytes) {
            std::allocator<T>::deallocate(pointer, count);
        } else {
            std::free(pointer);
        }
    }

    template <class U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using BigBuffer = std::vector<T, UninitialisedAllocator<T>>;

}  // namespace velkari::tokenize
