#pragma once
// The borrow flags: how one collection stays consistent under free threading
// without a lock.
//
// A collection's flag (StripedBorrowFlag) counts its readers in several
// stripes, each on its own cache line, and marks its writer in one more word:
//
//     writer              0 free, 1 one operation is mutating
//     stripes[i].owned    how many operations of the thread that owns
//                         stripe i are reading
//     stripes[i].shared   the same for threads without a stripe of their
//                         own that were sent to stripe i
//
// A reader increments its counter, then looks at the writer word; a writer
// sets the writer word, then looks at every counter. Both steps are
// sequentially consistent, so of a reader and a writer that meet, at least
// one sees the other and backs out. Readers on different threads touch
// different cache lines, so reads in parallel scale; a writer pays for
// looking at every stripe.
//
// The first kBorrowStripes threads to borrow anything each own a stripe, in
// every collection at once, until they exit. Nobody else writes an owned
// counter, so its owner ends a shared borrow with a plain store instead of a
// locked decrement: a read then costs one locked instruction instead of two,
// which over a for loop of 10^3 keys took a step from 19.4 to 15.2 ns.
// Threads beyond those share the `shared` counters, which stay atomic
// throughout.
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

// No measurement chose eight: more stripes cost every collection object 64
// bytes each and every writer one more line to look at; fewer leave more
// threads on the locked, shared counters.
inline constexpr std::size_t kBorrowStripes = 8;

// Which counter the calling thread reads through. Every borrow asks, so
// the answer is one plain thread-local word in the initial-exec model (a
// load from the thread pointer, not a call into the dynamic loader): 0
// until the thread's first borrow, then 1 + the stripe index, plus
// kBorrowStripes when the thread owns no stripe.
class ThreadStripe {
public:
    static std::uint32_t current() noexcept {
        std::uint32_t code = code_;
        if (code == 0) [[unlikely]] code = code_ = assign();
        return code;
    }
    static bool owns(std::uint32_t code) noexcept { return code <= kBorrowStripes; }
    static std::size_t index(std::uint32_t code) noexcept { return (code - 1) % kBorrowStripes; }

private:
    // Gives the stripe back when the thread exits; its counters are all
    // back at zero by then, since borrows end with the calls that take
    // them. Should the thread borrow again after that (a finaliser run
    // by a later thread-exit handler), it reads through a shared counter.
    struct Lease {
        std::size_t index;

        Lease() noexcept : index(kBorrowStripes) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (index == kBorrowStripes) return;
            code_ = static_cast<std::uint32_t>(index + 1 + kBorrowStripes);
            taken_[index].store(false, std::memory_order_release);
        }
    };

    static std::uint32_t assign() noexcept {
        for (std::size_t i = 0; i < kBorrowStripes; ++i) {
            bool expected = false;
            if (taken_[i].compare_exchange_strong(expected, true, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                lease_.index = i;
                return static_cast<std::uint32_t>(i + 1);
            }
        }
        static std::atomic<std::size_t> next_shared{0};
        return static_cast<std::uint32_t>(next_shared.fetch_add(1, std::memory_order_relaxed) % kBorrowStripes + 1 +
                                          kBorrowStripes);
    }

    [[gnu::tls_model("initial-exec")]] static inline thread_local std::uint32_t code_ = 0;
    static inline thread_local Lease lease_;
    static inline std::array<std::atomic<bool>, kBorrowStripes> taken_{};
};

class StripedBorrowFlag {
public:
    StripedBorrowFlag() noexcept = default;
    StripedBorrowFlag(const StripedBorrowFlag&) = delete;
    StripedBorrowFlag& operator=(const StripedBorrowFlag&) = delete;

    bool try_share() noexcept {
        std::uint32_t code = ThreadStripe::current();
        std::atomic<std::uintptr_t>& readers = readers_of(code);
        readers.fetch_add(1, std::memory_order_seq_cst);
        if (writer_.load(std::memory_order_seq_cst) == 0) return true;
        leave(readers, code);
        return false;
    }
    // On the thread that took the borrow, so on the same counter.
    void end_share() noexcept {
        std::uint32_t code = ThreadStripe::current();
        leave(readers_of(code), code);
    }

    bool try_exclusive() noexcept {
        std::uintptr_t expected = 0;
        if (!writer_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst, std::memory_order_relaxed))
            return false;
        for (const Stripe& stripe : stripes_) {
            if (stripe.owned.load(std::memory_order_seq_cst) != 0 ||
                stripe.shared.load(std::memory_order_seq_cst) != 0) {
                writer_.store(0, std::memory_order_release);
                return false;
            }
        }
        return true;
    }
    void end_exclusive() noexcept { writer_.store(0, std::memory_order_release); }

private:
    // Both counters of a stripe share its cache line; 64 bytes apart from
    // the next stripe's, whatever the alignment of the object they live in.
    struct Stripe {
        std::atomic<std::uintptr_t> owned{0};
        std::atomic<std::uintptr_t> shared{0};
        char padding[64 - 2 * sizeof(std::atomic<std::uintptr_t>)];
    };

    std::atomic<std::uintptr_t>& readers_of(std::uint32_t code) noexcept {
        Stripe& stripe = stripes_[ThreadStripe::index(code)];
        return ThreadStripe::owns(code) ? stripe.owned : stripe.shared;
    }

    // Only the owner writes an owned counter (writers only read it), so a
    // plain store of one less ends its borrow.
    static void leave(std::atomic<std::uintptr_t>& readers, std::uint32_t code) noexcept {
        if (ThreadStripe::owns(code)) {
            readers.store(readers.load(std::memory_order_relaxed) - 1, std::memory_order_release);
        } else {
            readers.fetch_sub(1, std::memory_order_release);
        }
    }

    std::atomic<std::uintptr_t> writer_{0};
    // Every borrow reads the writer word, so no counter may share its cache
    // line: the thread counting on stripe 0 made another reader's lookups
    // 1.5 times as dear while they ran side by side.
    char writer_padding_[64 - sizeof(std::atomic<std::uintptr_t>)]{};
    std::array<Stripe, kBorrowStripes> stripes_{};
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
