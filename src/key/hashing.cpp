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

std::uint64_t gather_process_entropy() noexcept {
    int on_stack = 0;
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    auto absorb = [&state](std::uint64_t v) { state = mix64(state ^ v) + 0x9e3779b97f4a7c15ull; };

    absorb(address_bits(reinterpret_cast<const void*>(&gather_process_entropy)));  // code
    absorb(address_bits(&state));                                                   // stack
    absorb(address_bits(&on_stack));
    static const int in_data = 0;
    absorb(address_bits(&in_data));  // data
    absorb(static_cast<std::uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count()));
    absorb(static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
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

namespace {

// A function-local static is the one-time guard: first users race to build
// it, the losers wait until it is published. The cell is atomic only so that
// tests may replace the key; reading it is a plain load.
std::atomic<std::uint64_t>& process_key_cell() noexcept {
    static std::atomic<std::uint64_t> key{gather_process_entropy()};
    return key;
}

}  // namespace

std::uint64_t process_hashing_key() noexcept { return process_key_cell().load(std::memory_order_relaxed); }

void replace_process_hashing_key_for_testing(std::uint64_t key) noexcept {
    process_key_cell().store(key, std::memory_order_relaxed);
}

std::uint64_t next_table_seed() noexcept {
    thread_local std::uint64_t state = process_hashing_key() ^ address_bits(&state);
    int on_stack = 0;
    state = state + 0x9e3779b97f4a7c15ull + (address_bits(&on_stack) >> 4);
    return mix64(state);
}

}  // namespace korvane
