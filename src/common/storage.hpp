#pragma once
// One 64-byte-aligned block of table storage, zero-filled where the table
// needs zeros.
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

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "common/failure.hpp"

namespace korvane {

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
            base_ = static_cast<std::byte*>(::operator new(bytes, std::align_val_t{kAlignment}));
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
        if (base_) ::operator delete(base_, std::align_val_t{kAlignment});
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
