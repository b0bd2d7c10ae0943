#pragma once
// Table storage: where it comes from, who is told of it, and one 64-byte-
// aligned block of it with the store's header in front, zero-filled where
// the table needs zeros.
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

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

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
// std::bad_alloc. An alignment below what plain operator new gives takes the
// plain form, as a vector's own allocator would. Table blocks ask for exactly
// that alignment (HeadedBlock aligns itself within), which takes the aligned
// form all the same: glibc relays it to plain malloc, and it keeps the
// blocks apart from every other allocation, so that tests can refuse them.
inline bool takes_aligned_form(std::size_t alignment) noexcept { return alignment >= __STDCPP_DEFAULT_NEW_ALIGNMENT__; }

inline void* allocate_storage(std::size_t bytes, std::size_t alignment) {
    void* block =
        takes_aligned_form(alignment) ? ::operator new(bytes, std::align_val_t{alignment}) : ::operator new(bytes);
    if (const StorageObserver* observer = storage_observer.load(std::memory_order_acquire)) {
        observer->allocated(block, bytes);
    }
    return block;
}

inline void free_storage(void* block, std::size_t alignment) noexcept {
    if (const StorageObserver* observer = storage_observer.load(std::memory_order_acquire)) observer->freed(block);
    if (takes_aligned_form(alignment)) {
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

constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple) noexcept {
    return (value + multiple - 1) / multiple * multiple;
}

// Every operation on a table touches a few unrelated places of its block, so
// past the reach of the TLB a large table pays a page walk per touch, and a
// fresh one a page fault per 4 KiB its first insertions write. A large block
// therefore asks for transparent huge pages over the whole 2 MiB pages
// inside it (where the system grants them only on request). Below 8 MiB a block
// is within the reach of a current core's second-level TLB with 4 KiB pages,
// so it would gain little and only be resident in 2 MiB steps: a
// 4.3 MiB FunnelHashMap table of 10^5 entries was no faster and took a fifth
// more resident memory. It is advice: where the call is missing or refused,
// the block is what it was.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
inline constexpr std::size_t kHugePageMinBytes = 4 * kHugePage;

inline void advise_huge_pages(void* block, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
    if (bytes < kHugePageMinBytes) return;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = round_up(start, kHugePage);
    const std::uintptr_t last = (start + bytes) / kHugePage * kHugePage;
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

// A table's one allocation: the body the store lays out (control bytes
// first) and, in front of it, a header in which the store keeps its cold
// state, everything a lookup does not read. The store's object holds only
// the pointer to the body, so that an empty collection carries no cold state
// at all and a filled one keeps it beside its table, allocated with it.
//
//     [ slack | store's header ... | extent ][ body ... ]
//                                            ^ data(), 64-byte aligned
//
// The header and the word after it sit right against the body, and what
// aligning the body costs (the slack, up to kSlack bytes) is left at the
// allocation's start: a room rounded up to the alignment would cost up to
// 48 bytes more in every small table. The word, the extent, says where the
// allocation starts and how large it is, so that freeing and sizing need no
// help from the store. The store constructs its header in header() and
// destroys it before the block is freed; the block itself knows nothing of
// what the header holds.
class HeadedBlock {
public:
    static constexpr std::size_t kAlignment = 64;
    // The block is aligned by hand inside a plain allocation, which holds
    // this much more than the block needs: glibc serves an aligned one by
    // carving it out of a larger chunk and freeing the rest, and with many
    // small tables alive that splitting and the free-list work it leaves
    // were a third of the time of building a 5-entry map.
    static constexpr std::size_t kSlack = kAlignment - __STDCPP_DEFAULT_NEW_ALIGNMENT__;

    // The bytes in front of the body that a header of `header_bytes` takes,
    // the extent included: a multiple of the allocation's own alignment, so
    // that aligning the body past them takes at most kSlack bytes. The
    // header starts there, at a word boundary: a header type aligned to at
    // most a word starts aligned.
    static constexpr std::size_t front_for(std::size_t header_bytes) noexcept {
        return static_cast<std::size_t>(round_up(round_up(header_bytes, sizeof(std::uint64_t)) + sizeof(std::uint64_t),
                                                 __STDCPP_DEFAULT_NEW_ALIGNMENT__));
    }
    // Headers stay far below what the extent can say lies in front of the
    // body.
    static constexpr std::size_t kMaxHeaderBytes = 4096;

    HeadedBlock() noexcept = default;

    // A block whose body has `bytes` bytes (a multiple of kAlignment), of
    // which only [0, front) and [back, bytes) are zeroed, behind a header of
    // `header_bytes` (at most kMaxHeaderBytes), left as the allocator hands
    // it out. Throws StorageRefused, also for a size no machine has.
    HeadedBlock(std::size_t header_bytes, std::size_t bytes, std::size_t front, std::size_t back) {
        const std::size_t allocated = kSlack + front_for(header_bytes) + bytes;
        if (bytes > kMaxBytes - kSlack - front_for(kMaxHeaderBytes)) throw StorageRefused(allocated);
        void* raw = nullptr;
        try {
            raw = allocate_storage(allocated, __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        } catch (const std::bad_alloc&) {
            throw StorageRefused(allocated);
        }
        advise_huge_pages(raw, allocated);
        body_ = aligned(static_cast<std::byte*>(raw) + front_for(header_bytes));
        const auto lead = static_cast<std::uint64_t>(body_ - static_cast<std::byte*>(raw));
        *extent() = (lead << kLeadShift) | allocated;
        std::memset(body_, 0, front);
        std::memset(body_ + back, 0, bytes - back);
    }

    HeadedBlock(HeadedBlock&& other) noexcept : body_(std::exchange(other.body_, nullptr)) {}
    HeadedBlock& operator=(HeadedBlock&& other) noexcept {
        HeadedBlock(std::move(other)).swap(*this);
        return *this;
    }
    HeadedBlock(const HeadedBlock&) = delete;
    HeadedBlock& operator=(const HeadedBlock&) = delete;
    ~HeadedBlock() {
        if (body_) free_storage(body_ - (*extent() >> kLeadShift), __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    }

    void swap(HeadedBlock& other) noexcept { std::swap(body_, other.body_); }

    explicit operator bool() const noexcept { return body_ != nullptr; }
    std::byte* data() const noexcept { return body_; }
    // The whole allocation, header and alignment slack included; 0 without
    // a block.
    std::size_t size() const noexcept { return body_ ? static_cast<std::size_t>(*extent() & kMaxBytes) : 0; }
    // Where the store's header starts, front_for(sizeof header) before the
    // body; only for a block that exists.
    void* header(std::size_t header_bytes) const noexcept { return body_ - front_for(header_bytes); }

private:
    // The extent: how far in front of the body the allocation starts (the
    // slack, the header and the extent itself) in its top 16 bits, and the
    // size of the whole allocation below them (no machine has 2^48 bytes
    // to give).
    static constexpr unsigned kLeadShift = 48;
    static constexpr std::uint64_t kMaxBytes = (std::uint64_t{1} << kLeadShift) - 1;
    static_assert(kSlack + kMaxHeaderBytes + sizeof(std::uint64_t) < (std::size_t{1} << (64 - kLeadShift)),
                  "the lead fits the extent's top bits");

    static std::byte* aligned(std::byte* at) noexcept {
        auto address = reinterpret_cast<std::uintptr_t>(at);
        return at + (round_up(address, kAlignment) - address);
    }

    std::uint64_t* extent() const noexcept { return reinterpret_cast<std::uint64_t*>(body_) - 1; }

    std::byte* body_ = nullptr;
};

}  // namespace korvane
