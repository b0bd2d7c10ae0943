#pragma once
// The borrow flags' protocol: how a collection stays consistent under free
// threading without a lock, and without a locked instruction while one
// thread uses it. Plain C++ (no Python headers), so that the C++ tests can
// race it directly; python/borrow.hpp turns refusals into Python errors.
//
// What a borrow means (unchanged by anything below): readers share, a writer
// excludes everyone; a borrow that cannot be taken at once is refused,
// nobody waits. Two that meet at the same instant may both back out.
//
// ---- Biased ownership --------------------------------------------------------
//
// Most collections are only ever used by the thread that made it. That
// thread, the owner, borrows through one word of the collection, `local`
// (0 free, n reads, ~0 a write), with plain loads and stores: it is the only
// thread that writes the word. As long as no other thread has borrowed the
// collection, nobody else looks at it either.
//
// The first borrow by any other thread revokes the bias, once: it allocates
// the shared state (the writer word and the reader stripes below), publishes
// it in `shared`, and then has to know for certain what `local` holds. That
// is a store-then-load race in both directions:
//
//     owner                            revoker
//     store local = n + 1              store shared = state     (a CAS)
//     (compiler barrier)               heavy fence: membarrier()
//     load shared                      load local
//
// The owner keeps its biased borrow only if it read shared == null; the
// revoker counts the owner as holding whatever it reads in local. The owner's
// side has no hardware fence, so its store may still sit in its store buffer
// when its load runs. membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) makes
// every thread of the process that runs meanwhile execute a full memory
// barrier before the call returns. Whatever the interleaving:
//
//   - the owner's load ran before that barrier on its CPU: then its store,
//     earlier in its program order, was drained by the barrier, and the
//     revoker's load of local, after the call returned, sees n + 1: the
//     revoker backs out of a write, or reads beside the owner's read;
//   - the owner's load ran after that barrier: the revoker's store of shared
//     came before the call began, so the load sees it; the owner undoes its
//     store and borrows through the shared state like anyone else.
//
// Both may see each other (both back out, or both count); neither can miss
// the other. A thread off its CPU during the call passes through the kernel
// on its way back, which orders it the same way. The compiler barrier only
// keeps the compiler from moving the owner's load above its store.
//
// After revocation every new borrow, the owner's too, goes through the
// shared state; borrows the owner took through `local` before are still
// ended through it (a guard remembers which word it took, BorrowTicket), and
// every shared-state borrow also reads `local`, so they still count. A thread
// that finds the state published but the fence not yet done (the revoker is
// between its CAS and its membarrier) makes the call itself: membarrier is
// idempotent, and nobody waits for the revoker.
//
// The registration the call needs (MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED)
// is made once per process, when the first collection is made. Where the
// kernel lacks the command or a seccomp filter refuses it, collections are
// made with no owner: every borrow uses the shared state from the first one
// (allocated on that borrow), which is the scheme of the previous releases.
//
// ---- The shared state -----------------------------------------------------
//
//     writer              0 free, else the id of the thread that writes
//     stripes[i].owned    reads of the thread that owns stripe i
//     stripes[i].shared   reads of threads without a stripe sent to stripe i
//
// A reader increments its counter, then reads the writer word and `local`; a
// writer sets the writer word, then reads `local` and every counter. All of
// these are sequentially consistent, so of a reader and a writer that meet,
// at least one sees the other. Readers on different threads touch different
// cache lines, so parallel reads scale; a writer pays for reading every
// stripe. The first kBorrowStripes threads to borrow through a shared state
// each own a stripe, in every collection at once, until they exit; only the
// owner writes an owned counter, so it ends a read with a plain store.
//
// ThreadSanitizer does not know membarrier, and needs not: every edge that
// orders the table's memory between two threads runs through a release
// store and an acquire load of a flag word (the owner ends a borrow with a
// release store of local; the revoker reads local with acquire), which it
// sees. What it cannot check, that the owner's relaxed load of shared is not
// stale, is the fence's argument above, and the stress test in
// tests/cpp/borrow_flag_test.cpp checks it by running.
//
// ---- fork ---------------------------------------------------------------------
//
// A child process has one thread, the one that forked. Every borrow held by
// another thread at that moment would be held for ever, so the child counts
// them released; the forking thread's own borrows stay held, and its guards
// end them as usual. The at-fork child handler only advances a generation
// and records who forked; each collection settles lazily, on the first
// borrow in the child that reaches its shared path (the owner's plain path
// needs no settling: a collection biased to the forking thread holds no
// other thread's borrows). What is whose:
//
//   local                  the owner's: kept if the owner forked, else 0
//   writer                 holds its writer's id: kept if it is the forker's
//   stripes[i].owned       the stripe's owner's: kept for the forker's own
//                          stripe, if it already owned it when the
//                          collection last settled; the rest 0
//   stripes[i].shared      mixed: 0, unless the forking thread held such a
//                          read itself at the fork (it owned no stripe);
//                          then they stay, as the one case left as before
//
// Settling is a few stores; a second thread that arrives meanwhile yields
// until it is done. The stripes of threads that did not survive go back to
// the pool. Iterators' own flags are not settled.

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace korvane::py {

// What a guard took, so that it ends the same borrow on the same word
// whatever has changed since: a counter or word address with the way to
// release it in the low bits. Zero address: refused, with the reason.
class BorrowTicket {
public:
    enum class Release : std::uintptr_t {
        kPlainDecrement = 0,   // a counter only this thread writes
        kAtomicDecrement = 1,  // a counter other threads write too
        kThreadShared = 2,     // the same, counted for the fork handler
        kClearWord = 3,        // a writer's word
    };
    enum class Refusal : std::uintptr_t { kBusy = 0, kNoMemory = 1, kNoFence = 2 };

    constexpr BorrowTicket() noexcept = default;
    static BorrowTicket refused(Refusal why) noexcept { return BorrowTicket(static_cast<std::uintptr_t>(why)); }
    static BorrowTicket taken(std::atomic<std::uintptr_t>& word, Release how) noexcept {
        return BorrowTicket(reinterpret_cast<std::uintptr_t>(&word) | static_cast<std::uintptr_t>(how));
    }
    // A borrow that holds nothing: the collector's look while the world is
    // stopped.
    static BorrowTicket nothing() noexcept { return BorrowTicket(kNothing); }

    explicit operator bool() const noexcept { return bits_ > kLastRefusal; }
    Refusal refusal() const noexcept { return static_cast<Refusal>(bits_); }

    // Ends the borrow; the ticket is spent.
    void release() const noexcept {
        // The owner's two ends, a read's and a write's, are plain stores.
        auto how = static_cast<Release>(bits_ & kHowMask);
        std::atomic<std::uintptr_t>* counter = word();
        if (how == Release::kPlainDecrement) [[likely]] {
            counter->store(counter->load(std::memory_order_relaxed) - 1, std::memory_order_release);
        } else if (how == Release::kClearWord && counter) {
            counter->store(0, std::memory_order_release);
        } else {
            release_other();
        }
    }

private:
    static constexpr std::uintptr_t kLastRefusal = 2;
    static constexpr std::uintptr_t kNothing = 3;
    static constexpr std::uintptr_t kHowMask = 3;

    explicit constexpr BorrowTicket(std::uintptr_t bits) noexcept : bits_(bits) {}
    void release_other() const noexcept;
    std::atomic<std::uintptr_t>* word() const noexcept {
        return reinterpret_cast<std::atomic<std::uintptr_t>*>(bits_ & ~kHowMask);
    }

    std::uintptr_t bits_ = 0;
};

// The heavy side of the asymmetric fence, and whether this process may use
// it. available() registers on its first call; probe() registers again and
// records the answer (after fork, and for tests that make the kernel refuse).
class AsymmetricFence {
public:
    static bool available() noexcept {
        int state = state_.load(std::memory_order_acquire);
        if (state == kUnknown) [[unlikely]]
            return probe();
        return state == kAvailable;
    }
    static bool probe() noexcept {
        bool ok = register_process();
        state_.store(ok ? kAvailable : kRefused, std::memory_order_release);
        return ok;
    }
    // The owner's side: only the compiler may not reorder.
    static void light() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }
    static bool heavy() noexcept {
#if defined(__linux__) && defined(__NR_membarrier)
        return syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
        return false;
#endif
    }

private:
    static constexpr int kUnknown = 0;
    static constexpr int kAvailable = 1;
    static constexpr int kRefused = 2;

    static bool register_process() noexcept {
#if defined(__linux__) && defined(__NR_membarrier)
        long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
        return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
        return false;
#endif
    }

    static inline std::atomic<int> state_{kUnknown};
};

// No measurement chose eight: more stripes cost every shared state 64 bytes
// each and every writer one more line to read; fewer leave more threads on
// the locked, shared counters.
inline constexpr std::size_t kBorrowStripes = 8;

// What the borrow protocol knows of the calling thread, in one thread-local
// block in the initial-exec model (a load from the thread pointer, not a
// call into the dynamic loader).
struct BorrowThread {
    // Never reused, so a dead owner is never mistaken for a live thread;
    // 0 until the thread's first borrow or collection.
    std::uint64_t id;
    // 0 until the thread's first shared-state borrow, then 1 + the stripe
    // index, plus kBorrowStripes when the thread owns no stripe.
    std::uint32_t stripe_code;
    // Reads this thread holds through counters other threads share.
    std::uint32_t thread_shared_reads;
};

class BorrowThreads {
public:
    static BorrowThread& self() noexcept { return self_; }
    static std::uint64_t id() noexcept {
        std::uint64_t id = self_.id;
        if (id == 0) [[unlikely]]
            id = assign_id();
        return id;
    }
    static std::uint32_t stripe_code() noexcept {
        std::uint32_t code = self_.stripe_code;
        if (code == 0) [[unlikely]]
            code = self_.stripe_code = assign_stripe();
        return code;
    }
    static bool owns_stripe(std::uint32_t code) noexcept { return code <= kBorrowStripes; }
    static std::size_t stripe_index(std::uint32_t code) noexcept { return (code - 1) % kBorrowStripes; }

    // The generation a stripe's present owner took it in (see settling).
    static std::uint32_t stripe_taken_in(std::size_t index) noexcept {
        return stripe_generation_[index].load(std::memory_order_relaxed);
    }

    // In the child, on its only thread: every stripe but its own back to the
    // pool.
    static void after_fork_child(std::uint32_t generation) noexcept {
        std::uint32_t code = self_.stripe_code;
        for (std::size_t i = 0; i < kBorrowStripes; ++i) {
            if (code != 0 && owns_stripe(code) && stripe_index(code) == i) continue;
            stripe_generation_[i].store(generation, std::memory_order_relaxed);
            taken_[i].store(false, std::memory_order_relaxed);
        }
    }

private:
    // Gives the stripe back when the thread exits; its counters are all back
    // at zero by then, since borrows end with the calls that take them.
    // Should the thread borrow again after that (a finaliser run by a later
    // thread-exit handler), it reads through a shared counter.
    struct Lease {
        std::size_t index;

        Lease() noexcept : index(kBorrowStripes) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (index == kBorrowStripes) return;
            self_.stripe_code = static_cast<std::uint32_t>(index + 1 + kBorrowStripes);
            taken_[index].store(false, std::memory_order_release);
        }
    };

    static std::uint32_t assign_stripe() noexcept;
    [[gnu::noinline]] static std::uint64_t assign_id() noexcept {
        return self_.id = next_id_.fetch_add(1, std::memory_order_relaxed);
    }

    [[gnu::tls_model("initial-exec")]] static inline thread_local BorrowThread self_{};
    static inline thread_local Lease lease_;
    static inline std::array<std::atomic<bool>, kBorrowStripes> taken_{};
    static inline std::array<std::atomic<std::uint32_t>, kBorrowStripes> stripe_generation_{};
    static inline std::atomic<std::uint64_t> next_id_{1};
};

// Fork generations: 0 in a process that never forked, one more in each
// child. Written only by the at-fork child handler, while the child has one
// thread.
struct ForkRecord {
    std::uint32_t generation;
    std::uint64_t forker;
    std::uint32_t forker_stripe_code;
    bool forker_held_thread_shared;
};

class ForkHistory {
public:
    static std::uint32_t generation() noexcept { return generation_.load(std::memory_order_relaxed); }
    static const ForkRecord& last() noexcept { return last_; }
    // Registers the child handler, once per process.
    static void install() noexcept {
        static const bool installed = pthread_atfork(nullptr, nullptr, &after_fork_child) == 0;
        (void)installed;
    }
    static void after_fork_child() noexcept;

private:
    static inline std::atomic<std::uint32_t> generation_{0};
    static inline ForkRecord last_{};
};

class StripedBorrowFlag {
public:
    static constexpr std::uintptr_t kFree = 0;
    static constexpr std::uintptr_t kWriting = std::numeric_limits<std::uintptr_t>::max();

    // Biased to the calling thread when the fence is available.
    StripedBorrowFlag() noexcept
        : owner_(AsymmetricFence::available() ? BorrowThreads::id() : 0), generation_(ForkHistory::generation()) {}
    // Never biased: the scheme used where the fence is refused.
    struct Unbiased {};
    explicit StripedBorrowFlag(Unbiased) noexcept : owner_(0), generation_(ForkHistory::generation()) {}
    ~StripedBorrowFlag() { ::operator delete(state(), std::align_val_t{kLine}, std::nothrow); }
    StripedBorrowFlag(const StripedBorrowFlag&) = delete;
    StripedBorrowFlag& operator=(const StripedBorrowFlag&) = delete;

    BorrowTicket try_share() noexcept {
        if (biased_to_me()) {
            std::uintptr_t held = local_.load(std::memory_order_relaxed);
            if (held == kWriting) return BorrowTicket::refused(BorrowTicket::Refusal::kBusy);
            local_.store(held + 1, std::memory_order_relaxed);
            AsymmetricFence::light();
            if (shared_.load(std::memory_order_relaxed) == 0) [[likely]]
                return BorrowTicket::taken(local_, BorrowTicket::Release::kPlainDecrement);
            local_.store(held, std::memory_order_release);
        }
        return try_share_shared();
    }

    BorrowTicket try_exclusive() noexcept {
        if (biased_to_me()) {
            if (local_.load(std::memory_order_relaxed) != kFree)
                return BorrowTicket::refused(BorrowTicket::Refusal::kBusy);
            local_.store(kWriting, std::memory_order_relaxed);
            AsymmetricFence::light();
            if (shared_.load(std::memory_order_relaxed) == 0) [[likely]]
                return BorrowTicket::taken(local_, BorrowTicket::Release::kClearWord);
            local_.store(kFree, std::memory_order_release);
        }
        return try_exclusive_shared();
    }

    // The cyclic collector's read while every other thread is stopped at a
    // safe point (free-threaded CPython stops the world for traversal, and
    // for gc.get_referents and gc.get_referrers): their stores are all
    // visible, so a biased collection is read without revoking it.
    BorrowTicket try_share_stopped_world() noexcept {
        if (shared_.load(std::memory_order_acquire) != 0 || owner_ == BorrowThreads::id()) return try_share();
        if (local_.load(std::memory_order_acquire) == kWriting)
            return BorrowTicket::refused(BorrowTicket::Refusal::kBusy);
        return BorrowTicket::nothing();
    }

    // Whether borrows still go through the owner's word (for tests).
    bool biased() const noexcept { return owner_ != 0 && shared_.load(std::memory_order_acquire) == 0; }
    // Bytes held outside the object.
    std::size_t allocated_bytes() const noexcept { return state() ? sizeof(SharedState) : 0; }

private:
    static constexpr std::size_t kLine = 64;
    static constexpr std::uintptr_t kFenced = 1;
    static constexpr std::uint32_t kSettling = std::uint32_t{1} << 31;

    // Both counters of a stripe share its cache line; 64 bytes apart from the
    // next stripe's.
    struct alignas(kLine) Stripe {
        std::atomic<std::uintptr_t> owned{0};
        std::atomic<std::uintptr_t> shared{0};
    };
    struct SharedState {
        // Every borrow reads the writer word, so no counter may share its
        // cache line: the thread counting on stripe 0 made another reader's
        // lookups 1.5 times as dear while they ran side by side.
        alignas(kLine) std::atomic<std::uintptr_t> writer{0};
        std::array<Stripe, kBorrowStripes> stripes{};
    };

    bool biased_to_me() const noexcept {
        return owner_ != 0 && owner_ == BorrowThreads::id() && shared_.load(std::memory_order_relaxed) == 0;
    }
    SharedState* state() const noexcept {
        return reinterpret_cast<SharedState*>(shared_.load(std::memory_order_acquire) & ~kFenced);
    }

    // The shared state, published and fenced; null when it could not be
    // allocated or fenced (`why` says which).
    SharedState* shared_state(BorrowTicket::Refusal& why) noexcept;
    void settle_after_fork() noexcept;
    void settle(std::uint32_t last_generation) noexcept;

    // Out of line, so that the owner's paths inline into every slot.
    BorrowTicket try_share_shared() noexcept;
    BorrowTicket try_exclusive_shared() noexcept;

    // Written once, at construction: the owner's id, 0 for none.
    const std::uint64_t owner_;
    std::atomic<std::uintptr_t> local_{kFree};
    // The SharedState, with kFenced set once the heavy fence has run after
    // its publication; 0 while the collection is biased.
    std::atomic<std::uintptr_t> shared_{0};
    // The fork generation this flag last settled in (kSettling while it does).
    std::atomic<std::uint32_t> generation_;
};

// ---- Out of the hot paths ---------------------------------------------------

[[gnu::noinline]] inline void BorrowTicket::release_other() const noexcept {
    std::atomic<std::uintptr_t>* counter = word();
    switch (static_cast<Release>(bits_ & kHowMask)) {
        case Release::kPlainDecrement:
            counter->store(counter->load(std::memory_order_relaxed) - 1, std::memory_order_release);
            return;
        case Release::kAtomicDecrement: counter->fetch_sub(1, std::memory_order_release); return;
        case Release::kThreadShared:
            counter->fetch_sub(1, std::memory_order_release);
            --BorrowThreads::self().thread_shared_reads;
            return;
        case Release::kClearWord:
            if (!counter) return;  // the collector's look: nothing was taken
            counter->store(0, std::memory_order_release);
            return;
    }
}

[[gnu::noinline]] inline std::uint32_t BorrowThreads::assign_stripe() noexcept {
    for (std::size_t i = 0; i < kBorrowStripes; ++i) {
        bool expected = false;
        if (taken_[i].compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed)) {
            lease_.index = i;
            return static_cast<std::uint32_t>(i + 1);
        }
    }
    static std::atomic<std::size_t> next_shared{0};
    return static_cast<std::uint32_t>(next_shared.fetch_add(1, std::memory_order_relaxed) % kBorrowStripes + 1 +
                                      kBorrowStripes);
}

inline void ForkHistory::after_fork_child() noexcept {
    BorrowThread& self = BorrowThreads::self();
    std::uint32_t generation = generation_.load(std::memory_order_relaxed) + 1;
    last_ = ForkRecord{.generation = generation,
                       .forker = self.id,
                       .forker_stripe_code = self.stripe_code,
                       .forker_held_thread_shared = self.thread_shared_reads != 0};
    BorrowThreads::after_fork_child(generation);
    // The registration is the process's; ask again rather than trust that
    // the kernel carried it over.
    if (AsymmetricFence::available()) (void)AsymmetricFence::probe();
    generation_.store(generation, std::memory_order_release);
}

inline StripedBorrowFlag::SharedState* StripedBorrowFlag::shared_state(BorrowTicket::Refusal& why) noexcept {
    std::uintptr_t seen = shared_.load(std::memory_order_acquire);
    if (seen & kFenced) [[likely]]
        return reinterpret_cast<SharedState*>(seen & ~kFenced);
    if (seen == 0) {
        auto* fresh =
            static_cast<SharedState*>(::operator new(sizeof(SharedState), std::align_val_t{kLine}, std::nothrow));
        if (!fresh) {
            why = BorrowTicket::Refusal::kNoMemory;
            return nullptr;
        }
        new (fresh) SharedState();
        // Unbiased, there is no owner's plain store to fence against.
        std::uintptr_t published = reinterpret_cast<std::uintptr_t>(fresh) | (owner_ == 0 ? kFenced : 0);
        if (shared_.compare_exchange_strong(seen, published, std::memory_order_acq_rel, std::memory_order_acquire)) {
            seen = published;
        } else {
            ::operator delete(fresh, std::align_val_t{kLine}, std::nothrow);
        }
        if (seen & kFenced) return reinterpret_cast<SharedState*>(seen & ~kFenced);
    }
    // Published, not yet fenced: by whoever published it, or by us now.
    if (!AsymmetricFence::heavy()) {
        why = BorrowTicket::Refusal::kNoFence;
        return nullptr;
    }
    shared_.fetch_or(kFenced, std::memory_order_acq_rel);
    return reinterpret_cast<SharedState*>(seen & ~kFenced);
}

inline void StripedBorrowFlag::settle_after_fork() noexcept {
    std::uint32_t now = ForkHistory::generation();
    std::uint32_t seen = generation_.load(std::memory_order_acquire);
    while (seen != now) {
        // A settler of an older generation did not survive its fork.
        bool settling_now = (seen & kSettling) && (seen & ~kSettling) == now;
        if (settling_now) {
            sched_yield();
            seen = generation_.load(std::memory_order_acquire);
            continue;
        }
        if (generation_.compare_exchange_weak(seen, now | kSettling, std::memory_order_acquire,
                                              std::memory_order_acquire)) {
            settle(seen & ~kSettling);
            generation_.store(now, std::memory_order_release);
            return;
        }
    }
}

inline void StripedBorrowFlag::settle(std::uint32_t last_generation) noexcept {
    const ForkRecord& fork = ForkHistory::last();
    if (owner_ != fork.forker) local_.store(kFree, std::memory_order_relaxed);
    SharedState* shared = state();
    if (!shared) return;
    if (shared->writer.load(std::memory_order_relaxed) != fork.forker)
        shared->writer.store(0, std::memory_order_relaxed);
    std::uint32_t code = fork.forker_stripe_code;
    for (std::size_t i = 0; i < kBorrowStripes; ++i) {
        Stripe& stripe = shared->stripes[i];
        bool forkers = code != 0 && BorrowThreads::owns_stripe(code) && BorrowThreads::stripe_index(code) == i &&
                       BorrowThreads::stripe_taken_in(i) <= last_generation;
        if (!forkers) stripe.owned.store(0, std::memory_order_relaxed);
        if (!fork.forker_held_thread_shared) stripe.shared.store(0, std::memory_order_relaxed);
    }
}

[[gnu::noinline]] inline BorrowTicket StripedBorrowFlag::try_share_shared() noexcept {
    if (generation_.load(std::memory_order_acquire) != ForkHistory::generation()) [[unlikely]]
        settle_after_fork();
    BorrowTicket::Refusal why = BorrowTicket::Refusal::kBusy;
    SharedState* shared = shared_state(why);
    if (!shared) return BorrowTicket::refused(why);
    std::uint32_t code = BorrowThreads::stripe_code();
    Stripe& stripe = shared->stripes[BorrowThreads::stripe_index(code)];
    bool owned = BorrowThreads::owns_stripe(code);
    std::atomic<std::uintptr_t>& readers = owned ? stripe.owned : stripe.shared;
    readers.fetch_add(1, std::memory_order_seq_cst);
    BorrowTicket ticket = BorrowTicket::taken(
        readers, owned ? BorrowTicket::Release::kPlainDecrement : BorrowTicket::Release::kThreadShared);
    if (!owned) ++BorrowThreads::self().thread_shared_reads;
    if (shared->writer.load(std::memory_order_seq_cst) == 0 && local_.load(std::memory_order_seq_cst) != kWriting)
        [[likely]]
        return ticket;
    ticket.release();
    return BorrowTicket::refused(BorrowTicket::Refusal::kBusy);
}

[[gnu::noinline]] inline BorrowTicket StripedBorrowFlag::try_exclusive_shared() noexcept {
    if (generation_.load(std::memory_order_acquire) != ForkHistory::generation()) [[unlikely]]
        settle_after_fork();
    BorrowTicket::Refusal why = BorrowTicket::Refusal::kBusy;
    SharedState* shared = shared_state(why);
    if (!shared) return BorrowTicket::refused(why);
    std::uintptr_t expected = 0;
    if (!shared->writer.compare_exchange_strong(expected, BorrowThreads::id(), std::memory_order_seq_cst,
                                                std::memory_order_relaxed))
        return BorrowTicket::refused(BorrowTicket::Refusal::kBusy);
    bool alone = local_.load(std::memory_order_seq_cst) == kFree;
    for (const Stripe& stripe : shared->stripes) {
        alone = alone && stripe.owned.load(std::memory_order_seq_cst) == 0 &&
                stripe.shared.load(std::memory_order_seq_cst) == 0;
    }
    if (alone) return BorrowTicket::taken(shared->writer, BorrowTicket::Release::kClearWord);
    shared->writer.store(0, std::memory_order_release);
    return BorrowTicket::refused(BorrowTicket::Refusal::kBusy);
}

// An iterator's own flag: one word, taken only exclusively in practice: 0
// free, n readers, ~0 one writer.
class BorrowFlag {
public:
    static constexpr std::uintptr_t kFree = 0;
    static constexpr std::uintptr_t kExclusive = std::numeric_limits<std::uintptr_t>::max();

    BorrowFlag() noexcept = default;
    BorrowFlag(const BorrowFlag&) = delete;
    BorrowFlag& operator=(const BorrowFlag&) = delete;

    BorrowTicket try_share() noexcept {
        std::uintptr_t seen = word_.load(std::memory_order_relaxed);
        do {
            // kExclusive - 1 readers would turn into a writer; unreachable in
            // practice, but refusing keeps the word meaningful.
            if (seen >= kExclusive - 1) return BorrowTicket::refused(BorrowTicket::Refusal::kBusy);
        } while (!word_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return BorrowTicket::taken(word_, BorrowTicket::Release::kAtomicDecrement);
    }
    BorrowTicket try_exclusive() noexcept {
        std::uintptr_t expected = kFree;
        if (!word_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire, std::memory_order_relaxed))
            return BorrowTicket::refused(BorrowTicket::Refusal::kBusy);
        return BorrowTicket::taken(word_, BorrowTicket::Release::kClearWord);
    }
    BorrowTicket try_share_stopped_world() noexcept { return try_share(); }

private:
    std::atomic<std::uintptr_t> word_{kFree};
};

}  // namespace korvane::py
