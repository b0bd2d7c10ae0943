#pragma once
// Table storage: where it comes from, who is told of it, and one 64-byte-
// aligned block of it, zero-filled where the table needs zeros.
//
// Tables allocate exactly one block per size and free it when it is
// replaced. Allocation failure is StorageRefused (a std::bad_alloc that
// names the size), which the Python boundary turns into MemoryError; the
// table that asked keeps its old block.
//
// Control bytes and filters must start as zeros; entries need not, since a
// slot's entry is read only once its control byte says it is occupied. So
// a block zeroes only the control bytes at its front and the filter at its
// back: the entries between are most of the block, and a memset there would
// cost a pass over memory that the first insertions write anyway.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/failure.hpp"

namespace korvane {

// Who is told of table storage. One observer, process-wide, hears of every
// block a table allocates (address and size) and frees: its blocks, and
// the room of the vectors it owns. The Python module installs one that
// reports them to tracemalloc, which cannot see memory from outside
// Python's allocators; the engines know nothing of who listens, and with
// none installed (the C++ tests, the benchmarks) they tell nobody.
struct StorageObserver {
    void (*allocated)(const void* block, std::size_t bytes) noexcept;
    void (*freed)(const void* block) noexcept;
};

inline std::atomic<const StorageObserver*> storage_observer{nullptr};

// Installs `observer` (null: none) for every block allocated or freed from
// now on. A block allocated before is still reported when it is freed,
// which an observer must accept for a block it never heard of.
inline void observe_storage(const StorageObserver* observer) noexcept {
    storage_observer.store(observer, std::memory_order_release);
}

// `bytes` of storage aligned to `alignment`, the observer told. Throws
// std::bad_alloc. An alignment plain operator new already gives takes the
// plain form, as a vector's own allocator would.
inline void* allocate_storage(std::size_t bytes, std::size_t alignment) {
    void* block = alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? ::operator new(bytes, std::align_val_t{alignment})
                                                               : ::operator new(bytes);
    if (const StorageObserver* observer = storage_observer.load(std::memory_order_acquire)) {
        observer->allocated(block, bytes);
    }
    return block;
}

inline void free_storage(void* block, std::size_t alignment) noexcept {
    if (const StorageObserver* observer = storage_observer.load(std::memory_order_acquire)) observer->freed(block);
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        ::operator delete(block, std::align_val_t{alignment});
    } else {
        ::operator delete(block);
    }
}

// The allocator of the vectors a table owns (the funnel level records and
// displaced list; the elastic side lists are SideLists, side_list.hpp), so
// that the observer hears of them too.
template <class T>
struct StorageAllocator {
    using value_type = T;

    StorageAllocator() noexcept = default;
    template <class U>
    StorageAllocator(const StorageAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return static_cast<T*>(allocate_storage(count * sizeof(T), alignof(T))); }
    void deallocate(T* block, std::size_t) noexcept { free_storage(block, alignof(T)); }

    friend bool operator==(StorageAllocator, StorageAllocator) noexcept { return true; }
};

template <class T>
using StorageVector = std::vector<T, StorageAllocator<T>>;

class AlignedBlock {
public:
    static constexpr std::size_t kAlignment = 64;

    AlignedBlock() noexcept = default;

    // A block whose every byte is zero. Throws StorageRefused. `bytes` must
    // be a multiple of kAlignment.
    explicit AlignedBlock(std::size_t bytes) : AlignedBlock(bytes, bytes, bytes) {}

    // A block of which only [0, front) and [back, bytes) are zeroed; the
    // bytes between are whatever the allocator hands out.
    AlignedBlock(std::size_t bytes, std::size_t front, std::size_t back) : size_(bytes) {
        if (bytes == 0) return;
        try {
            base_ = static_cast<std::byte*>(allocate_storage(bytes, kAlignment));
        } catch (const std::bad_alloc&) {
            throw StorageRefused(bytes);
        }
        std::memset(base_, 0, front);
        std::memset(base_ + back, 0, bytes - back);
    }

    AlignedBlock(AlignedBlock&& other) noexcept
        : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    AlignedBlock& operator=(AlignedBlock&& other) noexcept {
        AlignedBlock(std::move(other)).swap(*this);
        return *this;
    }
    AlignedBlock(const AlignedBlock&) = delete;
    AlignedBlock& operator=(const AlignedBlock&) = delete;
    ~AlignedBlock() {
        if (base_) free_storage(base_, kAlignment);
    }

    void swap(AlignedBlock& other) noexcept {
        std::swap(base_, other.base_);
        std::swap(size_, other.size_);
    }

    std::byte* data() const noexcept { return base_; }
    std::size_t size() const noexcept { return size_; }

private:
    std::byte* base_ = nullptr;
    std::size_t size_ = 0;
};

constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple) noexcept {
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace korvane
