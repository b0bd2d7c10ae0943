#pragma once
// One 64-byte-aligned block of table storage, zero-filled where the table
// needs zeros.
//
// Tables allocate exactly one block per size and free it when it is
// replaced. Allocation failure is std::bad_alloc, which the Python boundary
// turns into MemoryError; the table that asked keeps its old block.
//
// Control bytes and filters must start as zeros; entries need not, since a
// slot's entry is read only once its control byte says it is occupied. So
// a block zeroes only the control bytes at its front and the filter at its
// back: the entries between are most of the block, and a memset there would
// cost a pass over memory that the first insertions write anyway.
//
// Every operation touches a few unrelated places of its block, so past the
// reach of the TLB each touch pays a page walk (under a hypervisor, a walk
// of two sets of page tables). A large block therefore starts on a huge-page
// boundary and asks the kernel to back it with transparent huge pages; where
// the kernel declines, nothing changes. Measured on this project's 2-core
// KVM machine (THP in "madvise" mode): rebuilding an elastic table of 2^20
// entries, 78 -> 51 ns per entry; copy() of a 10^5-entry ElasticHashMap,
// 73 -> 53 ns per entry.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korvane {

class AlignedBlock {
public:
    static constexpr std::size_t kAlignment = 64;
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
    // A smaller block cannot hold a whole huge page. Two pages as the limit
    // measured slower: building a 10^5-entry FunnelHashMap took 140 ns per
    // entry against 85 with one, since its 2-4 MiB tables went without.
    static constexpr std::size_t kHugePageMinBytes = kHugePage;

    AlignedBlock() noexcept = default;

    // A block whose every byte is zero. Throws std::bad_alloc. `bytes` must
    // be a multiple of kAlignment.
    explicit AlignedBlock(std::size_t bytes) : AlignedBlock(bytes, bytes, bytes) {}

    // A block of which only [0, front) and [back, bytes) are zeroed; the
    // bytes between are whatever the allocator hands out.
    AlignedBlock(std::size_t bytes, std::size_t front, std::size_t back) : size_(bytes) {
        if (bytes == 0) return;
        base_ = static_cast<std::byte*>(::operator new(bytes, alignment_for(bytes)));
        advise_huge_pages();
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
        if (base_) ::operator delete(base_, alignment_for(size_));
    }

    void swap(AlignedBlock& other) noexcept {
        std::swap(base_, other.base_);
        std::swap(size_, other.size_);
    }

    std::byte* data() const noexcept { return base_; }
    std::size_t size() const noexcept { return size_; }

private:
    static std::align_val_t alignment_for(std::size_t bytes) noexcept {
        return std::align_val_t{bytes >= kHugePageMinBytes ? kHugePage : kAlignment};
    }

    // Only whole huge pages, and only a hint: a refusal is not an error.
    void advise_huge_pages() noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (size_ >= kHugePageMinBytes) (void)madvise(base_, size_ / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
    }

    std::byte* base_ = nullptr;
    std::size_t size_ = 0;
};

constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple) noexcept {
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace korvane
