// Global operator new and delete for the contender program, counting the
// bytes every table holds: the engines allocate through ::operator new and
// take no allocator, so counting here is the one way to measure all
// contenders alike.
//
// The count is what the allocator handed out (malloc_usable_size of each
// block), so a node-based table pays for malloc's rounding as it does in
// any program; no header is added to a block, which would change the very
// layout being timed. The program runs one thread, but the counter is
// atomic all the same so that a library's helper thread cannot corrupt it.

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

#include "allocation_count.hpp"
#include "common/storage.hpp"

namespace {

std::atomic<std::uint64_t> live{0};

// Every large block asks for transparent huge pages, as the engines' table
// blocks do (common/storage.hpp): with freed memory kept in the heap, a
// table that does not ask would otherwise run on huge pages or not by
// whether its block reuses heap that an engine's block advised before (boost
// inserting after a reserve at 2^20: 34 or 27 ns by the rotation).
void* counted(void* block) noexcept {
    if (block == nullptr) return block;
    const std::size_t bytes = malloc_usable_size(block);
    live.fetch_add(bytes, std::memory_order_relaxed);
    korvane::advise_huge_pages(block, bytes);
    return block;
}

void* allocate(std::size_t bytes) noexcept { return counted(std::malloc(bytes == 0 ? 1 : bytes)); }

void* allocate_aligned(std::size_t bytes, std::align_val_t alignment) noexcept {
    auto align = static_cast<std::size_t>(alignment);
    std::size_t rounded = (bytes + align - 1) / align * align;
    return counted(std::aligned_alloc(align, rounded == 0 ? align : rounded));
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    live.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
    std::free(block);
}

void* or_throw(void* block) {
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

namespace korvane::bench {

std::uint64_t live_bytes() noexcept { return live.load(std::memory_order_relaxed); }

// The timings are the thread's CPU time, which counts the kernel's page
// faults. Left to itself, glibc serves a large block from a mapping of its
// own, with fresh pages to fault in, or from its heap, with pages already
// faulted, by a threshold that moves with every mapped block freed; so the
// table that ran before decided whether a reserved table's insertions paid
// for faulting in its block (funnel insertion after reserve at 2^14 measured
// 1.76 or 3.8 times boost by the order of the sizes run). With mappings off
// and the heap never trimmed, every table's block comes from pages the
// program has touched before, once the first repetition has run.
void keep_freed_memory() noexcept {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
}

}  // namespace korvane::bench

void* operator new(std::size_t bytes) { return or_throw(allocate(bytes)); }
void* operator new[](std::size_t bytes) { return or_throw(allocate(bytes)); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void* operator new(std::size_t bytes, std::align_val_t alignment) {
    return or_throw(allocate_aligned(bytes, alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
    return or_throw(allocate_aligned(bytes, alignment));
}
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(bytes, alignment);
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
