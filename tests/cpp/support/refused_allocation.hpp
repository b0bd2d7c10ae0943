#pragma once
// Replaces the aligned global operator new of the test program that includes
// this header, so that a test can have the tables' storage refused. Table
// blocks are the only aligned allocations the engines make, so refusing
// aligned allocations refuses exactly those. Include it from one source file
// per test program: it defines the replacement operators.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace korvane::test {
inline thread_local bool refuse_aligned_allocations = false;

// While one lives, every aligned allocation on this thread throws bad_alloc.
class RefusedAllocation {
public:
    RefusedAllocation() { refuse_aligned_allocations = true; }
    ~RefusedAllocation() { refuse_aligned_allocations = false; }
    RefusedAllocation(const RefusedAllocation&) = delete;
    RefusedAllocation& operator=(const RefusedAllocation&) = delete;
};
}  // namespace korvane::test

void* operator new(std::size_t bytes, std::align_val_t alignment) {
    if (korvane::test::refuse_aligned_allocations) throw std::bad_alloc();
    auto align = static_cast<std::size_t>(alignment);
    void* block = std::aligned_alloc(align, (bytes + align - 1) / align * align);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
