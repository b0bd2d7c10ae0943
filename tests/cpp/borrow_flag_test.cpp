// The collection borrow flag's protocol, raced directly: the first borrow by
// a second thread (which revokes the owner's bias) against the owner's own
// reads and writes, with and without the kernel's memory barrier.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "python/plain/borrow_flag.hpp"

namespace korvane::py {
namespace {

enum class Mode { kBiased, kUnbiased };

std::unique_ptr<StripedBorrowFlag> make_flag(Mode mode) {
    if (mode == Mode::kUnbiased) return std::make_unique<StripedBorrowFlag>(StripedBorrowFlag::Unbiased{});
    return std::make_unique<StripedBorrowFlag>();
}

// Runs `work` on a thread of its own and waits for it.
void on_other_thread(const std::function<void()>& work) { std::thread(work).join(); }

// What a critical section sees. `writing` is a plain int on purpose: if two
// sections that exclude each other ever overlapped, it would show here (and
// ThreadSanitizer would report the race).
struct Occupancy {
    int writing = 0;
    std::atomic<int> reading{0};
};

struct Tally {
    long violations = 0;
    long reads = 0;
    long writes = 0;
};

void spin_a_little() {
    for (int i = 0; i < 8; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
}

void one_operation(StripedBorrowFlag& flag, Occupancy& occupancy, bool write, Tally& tally) {
    if (write) {
        BorrowTicket ticket = flag.try_exclusive();
        if (!ticket) return;
        if (occupancy.writing != 0 || occupancy.reading.load(std::memory_order_relaxed) != 0) ++tally.violations;
        occupancy.writing = 1;
        spin_a_little();
        if (occupancy.writing != 1 || occupancy.reading.load(std::memory_order_relaxed) != 0) ++tally.violations;
        occupancy.writing = 0;
        ticket.release();
        ++tally.writes;
    } else {
        BorrowTicket ticket = flag.try_share();
        if (!ticket) return;
        occupancy.reading.fetch_add(1, std::memory_order_relaxed);
        if (occupancy.writing != 0) ++tally.violations;
        spin_a_little();
        if (occupancy.writing != 0) ++tally.violations;
        occupancy.reading.fetch_sub(1, std::memory_order_relaxed);
        ticket.release();
        ++tally.reads;
    }
}

// Rounds of: a fresh flag made by the owner (this thread), which borrows it a
// few times alone, then lets `foreign` other threads go; each does
// `operations` reads and writes at once, the first of them revoking the bias,
// while the owner keeps borrowing until they are all done.
struct RaceResult {
    Tally owner;
    Tally foreign;
    long rounds_revoked = 0;
    // Rounds in which the owner borrowed while the other threads ran.
    long rounds_overlapped = 0;
};

RaceResult race_revocations(Mode mode, int rounds, int foreign, int operations) {
    constexpr int kAlone = 4;
    constexpr int kOwnerCap = 20000;  // should the others be descheduled for long
    Occupancy occupancy;
    std::unique_ptr<StripedBorrowFlag> flag;
    std::barrier start(foreign + 1);
    std::barrier finish(foreign + 1);
    std::vector<Tally> tallies(static_cast<std::size_t>(foreign));
    std::atomic<bool> go{false};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < foreign; ++t) {
        threads.emplace_back([&, t] {
            Tally& tally = tallies[static_cast<std::size_t>(t)];
            for (int round = 0; round < rounds; ++round) {
                start.arrive_and_wait();
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                for (int i = 0; i < operations; ++i) one_operation(*flag, occupancy, (i + t) % 3 == 0, tally);
                done.fetch_add(1, std::memory_order_release);
                finish.arrive_and_wait();
            }
        });
    }
    RaceResult result;
    for (int round = 0; round < rounds; ++round) {
        flag = make_flag(mode);
        go.store(false, std::memory_order_relaxed);
        done.store(0, std::memory_order_relaxed);
        bool overlapped = false;
        start.arrive_and_wait();
        for (int i = 0; i < kOwnerCap; ++i) {
            if (i == kAlone) go.store(true, std::memory_order_release);
            int finished = done.load(std::memory_order_acquire);
            if (i > kAlone && finished == foreign) break;
            if (i > kAlone && finished == 0) overlapped = true;
            if (i % 1024 == 1023) std::this_thread::yield();  // one core: let them run
            one_operation(*flag, occupancy, i % 2 == 0, result.owner);
        }
        go.store(true, std::memory_order_release);
        finish.arrive_and_wait();
        if (!flag->biased()) ++result.rounds_revoked;
        if (overlapped) ++result.rounds_overlapped;
    }
    for (auto& thread : threads) thread.join();
    for (const Tally& tally : tallies) {
        result.foreign.violations += tally.violations;
        result.foreign.reads += tally.reads;
        result.foreign.writes += tally.writes;
    }
    return result;
}

void expect_exclusion_held(const RaceResult& result, int rounds) {
    EXPECT_EQ(result.owner.violations, 0);
    EXPECT_EQ(result.foreign.violations, 0);
    // Every round was revoked, and both sides got borrows through: the race
    // was run, not dodged.
    EXPECT_EQ(result.rounds_revoked, rounds);
    EXPECT_GT(result.owner.reads + result.owner.writes, 0);
    EXPECT_GT(result.foreign.reads, 0);
    EXPECT_GT(result.foreign.writes, 0);
    // And the owner kept borrowing while the others started, in most rounds
    // (a descheduled owner misses some on a loaded machine).
    EXPECT_GT(result.rounds_overlapped, rounds / 10);
    std::printf("rounds %d: owner %ld reads %ld writes, others %ld reads %ld writes, overlapped in %ld\n", rounds,
                result.owner.reads, result.owner.writes, result.foreign.reads, result.foreign.writes,
                result.rounds_overlapped);
}

TEST(BorrowFlagRace, RevocationAgainstTheOwnersReadsAndWrites) {
    if (!AsymmetricFence::available()) GTEST_SKIP() << "the kernel refuses membarrier: no bias to revoke";
    constexpr int kRounds = 4000;
    expect_exclusion_held(race_revocations(Mode::kBiased, kRounds, 3, 40), kRounds);
}

TEST(BorrowFlagRace, UnbiasedFlagsUnderTheSameRace) {
    constexpr int kRounds = 1000;
    expect_exclusion_held(race_revocations(Mode::kUnbiased, kRounds, 3, 40), kRounds);
}

// ---- Semantics, each case on a biased flag, before and after revocation ----

struct Case {
    const char* name;
    bool first_exclusive;
    bool second_exclusive;
    bool second_on_other_thread;
    bool second_allowed;
};

constexpr Case kCases[] = {
    {"read then read, same thread", false, false, false, true},
    {"read then write, same thread", false, true, false, false},
    {"write then read, same thread", true, false, false, false},
    {"write then write, same thread", true, true, false, false},
    {"owner reads, other thread reads", false, false, true, true},
    {"owner reads, other thread writes", false, true, true, false},
    {"owner writes, other thread reads", true, false, true, false},
    {"owner writes, other thread writes", true, true, true, false},
};

BorrowTicket take(StripedBorrowFlag& flag, bool exclusive) {
    return exclusive ? flag.try_exclusive() : flag.try_share();
}

void check_cases(Mode mode, bool revoke_first) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto flag = make_flag(mode);
        if (revoke_first) on_other_thread([&] { take(*flag, false).release(); });
        BorrowTicket first = take(*flag, c.first_exclusive);
        ASSERT_TRUE(first);
        bool allowed = false;
        auto second = [&] {
            BorrowTicket ticket = take(*flag, c.second_exclusive);
            allowed = static_cast<bool>(ticket);
            if (ticket) ticket.release();
        };
        if (c.second_on_other_thread) {
            on_other_thread(second);
        } else {
            second();
        }
        EXPECT_EQ(allowed, c.second_allowed);
        first.release();
        // Everything released: a writer from either thread gets in.
        BorrowTicket writer = flag->try_exclusive();
        EXPECT_TRUE(writer);
        writer.release();
        on_other_thread([&] {
            BorrowTicket other = flag->try_exclusive();
            EXPECT_TRUE(other);
            other.release();
        });
    }
}

TEST(BorrowFlagSemantics, BiasedFlag) { check_cases(Mode::kBiased, false); }
TEST(BorrowFlagSemantics, RevokedFlag) { check_cases(Mode::kBiased, true); }
TEST(BorrowFlagSemantics, UnbiasedFlag) { check_cases(Mode::kUnbiased, false); }

TEST(BorrowFlagSemantics, OwnersBorrowFromBeforeRevocationStillCounts) {
    if (!AsymmetricFence::available()) GTEST_SKIP() << "the kernel refuses membarrier: no bias to revoke";
    auto flag = make_flag(Mode::kBiased);
    BorrowTicket read = flag->try_share();
    ASSERT_TRUE(read);
    ASSERT_TRUE(flag->biased());
    on_other_thread([&] {
        BorrowTicket other = flag->try_share();  // revokes
        EXPECT_TRUE(other);
        other.release();
        EXPECT_FALSE(flag->try_exclusive());
    });
    EXPECT_FALSE(flag->biased());
    read.release();
    on_other_thread([&] {
        BorrowTicket other = flag->try_exclusive();
        EXPECT_TRUE(other);
        other.release();
    });
}

TEST(BorrowFlagSemantics, SharedStateOnlyOnceASecondThreadBorrows) {
    if (!AsymmetricFence::available()) GTEST_SKIP() << "the kernel refuses membarrier: no bias to revoke";
    auto flag = make_flag(Mode::kBiased);
    take(*flag, false).release();
    take(*flag, true).release();
    EXPECT_EQ(flag->allocated_bytes(), 0u);
    on_other_thread([&] { take(*flag, false).release(); });
    EXPECT_GT(flag->allocated_bytes(), 0u);
}

// ---- Where the kernel refuses membarrier ---------------------------------

// Makes every membarrier call of this process fail with EPERM, as a
// container's seccomp profile may.
bool refuse_membarrier() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(BorrowFlagFallback, RefusedMembarrierMeansUnbiasedFlagsThatStillExclude) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes say which check failed; gtest does not report from here.
        if (!refuse_membarrier()) _exit(2);
        if (AsymmetricFence::probe()) _exit(3);
        StripedBorrowFlag flag;
        if (flag.biased()) _exit(4);
        BorrowTicket read = flag.try_share();
        if (!read || flag.try_exclusive()) _exit(5);
        read.release();
        constexpr int kRounds = 500;
        RaceResult result = race_revocations(Mode::kBiased, kRounds, 3, 40);
        if (result.owner.violations != 0 || result.foreign.violations != 0) _exit(6);
        if (result.foreign.writes == 0 || result.owner.reads + result.owner.writes == 0) _exit(7);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace korvane::py
