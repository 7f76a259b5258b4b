// A vector for the index's large per-position buffers (tens of megabytes for a full chunk).
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace velkari::tokenize {

// Growing the vector leaves new elements uninitialised instead of zeroing them: every element
// is written before it is read, and zeroing a fresh buffer first costs a second pass over it.
template <class T>
class UninitialisedAllocator : public std::allocator<T> {
public:
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };

    UninitialisedAllocator() noexcept = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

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
