#include "key/hashing.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <random>

namespace korvane {
namespace {

std::uint64_t address_bits(const void* p) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

// 2^64 divided by the golden ratio, SplitMix64's increment: an odd step whose
// multiples spread evenly over 64 bits.
constexpr std::uint64_t kGoldenStep = 0x9e3779b97f4a7c15ull;

std::uint64_t gather_process_entropy() noexcept {
    int on_stack = 0;
    std::uint64_t state = kGoldenStep;
    auto absorb = [&state](std::uint64_t v) { state = mix64(state ^ v) + kGoldenStep; };

    absorb(address_bits(reinterpret_cast<const void*>(&gather_process_entropy)));  // code
    absorb(address_bits(&state));                                                   // stack
    absorb(address_bits(&on_stack));
    static const int in_data = 0;
    absorb(address_bits(&in_data));  // data
    absorb(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    absorb(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    auto heap = std::make_unique<char>();
    absorb(address_bits(heap.get()));  // heap
    try {
        std::random_device device;
        absorb((std::uint64_t{device()} << 32) | device());
    } catch (...) {
        // The addresses and clocks above are enough on their own.
    }
    // An odd key keeps the fold a bijection in its low half for most inputs.
    return state | 1;
}

}  // namespace

namespace hashing_detail {

// The function-local static is the one-time guard: first users race to build
// it, the losers wait until it is built. A key replaced for a test wins over
// it.
std::uint64_t publish_process_key() noexcept {
    static const std::uint64_t built = gather_process_entropy();
    std::uint64_t expected = 0;
    published_process_key.compare_exchange_strong(expected, built, std::memory_order_relaxed);
    return published_process_key.load(std::memory_order_relaxed);
}

}  // namespace hashing_detail

void replace_process_hashing_key_for_testing(std::uint64_t key) noexcept {
    hashing_detail::published_process_key.store(key, std::memory_order_relaxed);
}

std::uint64_t next_table_seed() noexcept {
    thread_local std::uint64_t state = process_hashing_key() ^ address_bits(&state);
    int on_stack = 0;
    state = state + kGoldenStep + (address_bits(&on_stack) >> 4);
    return mix64(state);
}

}  // namespace korvane
