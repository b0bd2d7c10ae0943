#pragma once
// The borrow flag: how one collection stays consistent under free threading
// without a lock.
//
// One atomic word per collection (and per iterator):
//
//     0            free
//     1 .. max-1   that many operations are reading
//     max (~0)     one operation is mutating
//
// A reader increments the word unless a writer holds it; a writer swaps 0
// for all ones. Nobody waits: a borrow that cannot be taken at once fails
// with RuntimeError, "Already mutably borrowed" for a reader that meets a
// writer and "Already borrowed" for a writer that meets anyone. Python code
// that runs while a borrow is held (hashing, __eq__, finalisers) therefore
// meets the same errors when it comes back to the collection.
//
// The guards release exactly what they took on every path; there is no other
// way to take a borrow.

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <limits>

namespace korvane::py {

class BorrowFlag {
public:
    static constexpr std::uintptr_t kFree = 0;
    static constexpr std::uintptr_t kExclusive = std::numeric_limits<std::uintptr_t>::max();

    BorrowFlag() noexcept = default;
    BorrowFlag(const BorrowFlag&) = delete;
    BorrowFlag& operator=(const BorrowFlag&) = delete;

    bool try_share() noexcept {
        std::uintptr_t seen = word_.load(std::memory_order_relaxed);
        do {
            // kExclusive - 1 readers would turn into a writer; unreachable in
            // practice, but refusing keeps the word meaningful.
            if (seen >= kExclusive - 1) return false;
        } while (!word_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return true;
    }
    void end_share() noexcept { word_.fetch_sub(1, std::memory_order_release); }

    bool try_exclusive() noexcept {
        std::uintptr_t expected = kFree;
        return word_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    void end_exclusive() noexcept { word_.store(kFree, std::memory_order_release); }

private:
    std::atomic<std::uintptr_t> word_{kFree};
};

inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";

// A shared borrow for the guard's lifetime. Test it right after construction:
// false means refused, with RuntimeError set.
class [[nodiscard]] SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag) noexcept : flag_(flag.try_share() ? &flag : nullptr) {
        if (!flag_) PyErr_SetString(PyExc_RuntimeError, kAlreadyMutablyBorrowed);
    }
    ~SharedBorrow() {
        if (flag_) flag_->end_share();
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

    explicit operator bool() const noexcept { return flag_ != nullptr; }

private:
    BorrowFlag* flag_;
};

// The exclusive borrow for the guard's lifetime; same usage as SharedBorrow.
class [[nodiscard]] ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag) noexcept : flag_(flag.try_exclusive() ? &flag : nullptr) {
        if (!flag_) PyErr_SetString(PyExc_RuntimeError, kAlreadyBorrowed);
    }
    ~ExclusiveBorrow() {
        if (flag_) flag_->end_exclusive();
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

    explicit operator bool() const noexcept { return flag_ != nullptr; }

private:
    BorrowFlag* flag_;
};

}  // namespace korvane::py
