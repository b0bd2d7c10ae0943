#pragma once
// The borrow flags: how one collection stays consistent under free threading
// without a lock.
//
// A collection's flag (StripedBorrowFlag) counts its readers in several
// stripes, each on its own cache line, and marks its writer in one more word:
//
//     writer           0 free, 1 one operation is mutating
//     readers[i]       how many operations of the threads mapped to stripe i
//                      are reading
//
// A reader increments its thread's stripe, then looks at the writer word; a
// writer sets the writer word, then looks at every stripe. Both steps are
// sequentially consistent, so of a reader and a writer that meet, at least
// one sees the other and backs out. Readers on different threads touch
// different cache lines, so reads in parallel scale; a writer pays for
// looking at every stripe.
//
// Nobody waits: a borrow that cannot be taken at once fails with
// RuntimeError, "Already mutably borrowed" for a reader that meets a writer
// and "Already borrowed" for a writer that meets anyone. (Two that meet at
// the same instant may both back out; each raises its error.) Python code
// that runs while a borrow is held (hashing, __eq__, finalisers) therefore
// meets the same errors when it comes back to the collection.
//
// An iterator's own flag (BorrowFlag) is one word, taken only exclusively:
// 0 free, n readers, ~0 one writer.
//
// The guards release exactly what they took on every path; there is no other
// way to take a borrow.

#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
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

class StripedBorrowFlag {
public:
    // No measurement chose eight: more stripes cost every collection object
    // 64 bytes each and every writer one more load, fewer let readers on more
    // threads than stripes share a cache line again.
    static constexpr std::size_t kStripes = 8;

    StripedBorrowFlag() noexcept = default;
    StripedBorrowFlag(const StripedBorrowFlag&) = delete;
    StripedBorrowFlag& operator=(const StripedBorrowFlag&) = delete;

    bool try_share() noexcept {
        std::atomic<std::uintptr_t>& readers = stripes_[this_thread_stripe()].readers;
        readers.fetch_add(1, std::memory_order_seq_cst);
        if (writer_.load(std::memory_order_seq_cst) == 0) return true;
        readers.fetch_sub(1, std::memory_order_release);
        return false;
    }
    // On the thread that took the borrow, so on the same stripe.
    void end_share() noexcept { stripes_[this_thread_stripe()].readers.fetch_sub(1, std::memory_order_release); }

    bool try_exclusive() noexcept {
        std::uintptr_t expected = 0;
        if (!writer_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst, std::memory_order_relaxed))
            return false;
        for (const Stripe& stripe : stripes_) {
            if (stripe.readers.load(std::memory_order_seq_cst) != 0) {
                writer_.store(0, std::memory_order_release);
                return false;
            }
        }
        return true;
    }
    void end_exclusive() noexcept { writer_.store(0, std::memory_order_release); }

private:
    // 64 bytes apart, so that no two counters share a cache line, whatever
    // the alignment of the object they live in.
    struct Stripe {
        std::atomic<std::uintptr_t> readers{0};
        char padding[64 - sizeof(std::atomic<std::uintptr_t>)];
    };

    // Threads take stripes in turn as they first borrow anything. Every
    // borrow asks, so the thread's stripe is one plain thread-local word in
    // the initial-exec model (a load from the thread pointer, not a call
    // into the dynamic loader); 0 means "not assigned yet".
    static std::size_t this_thread_stripe() noexcept {
        std::size_t stripe = thread_stripe_plus_one;
        if (stripe == 0) [[unlikely]] stripe = thread_stripe_plus_one = assign_stripe();
        return stripe - 1;
    }
    static std::size_t assign_stripe() noexcept {
        static std::atomic<std::size_t> next{0};
        return next.fetch_add(1, std::memory_order_relaxed) % kStripes + 1;
    }
    [[gnu::tls_model("initial-exec")]] static inline thread_local std::size_t thread_stripe_plus_one = 0;

    std::atomic<std::uintptr_t> writer_{0};
    std::array<Stripe, kStripes> stripes_{};
};

inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";

// A shared borrow for the guard's lifetime. Test it right after construction:
// false means refused, with RuntimeError set.
template <class Flag>
class [[nodiscard]] SharedBorrow {
public:
    explicit SharedBorrow(Flag& flag) noexcept : flag_(flag.try_share() ? &flag : nullptr) {
        if (!flag_) PyErr_SetString(PyExc_RuntimeError, kAlreadyMutablyBorrowed);
    }
    ~SharedBorrow() {
        if (flag_) flag_->end_share();
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

    explicit operator bool() const noexcept { return flag_ != nullptr; }

private:
    Flag* flag_;
};

// The exclusive borrow for the guard's lifetime; same usage as SharedBorrow.
template <class Flag>
class [[nodiscard]] ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(Flag& flag) noexcept : flag_(flag.try_exclusive() ? &flag : nullptr) {
        if (!flag_) PyErr_SetString(PyExc_RuntimeError, kAlreadyBorrowed);
    }
    ~ExclusiveBorrow() {
        if (flag_) flag_->end_exclusive();
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

    explicit operator bool() const noexcept { return flag_ != nullptr; }

private:
    Flag* flag_;
};

}  // namespace korvane::py
