#pragma once
// Sizing shared by both engines: what a slot count and a reserve exponent
// mean, how a requested capacity becomes a slot count, how tables grow, and
// the construction errors with their texts.
//
// A table of n slots and reserve exponent k keeps a fraction 2^-k of its
// slots free: it accepts limit(n, k) = n - floor(n / 2^k) live entries
// before it must grow. Python's `capacity` is that limit, never n.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include "common/expected.hpp"

namespace korvane {

// 1/8 of the slots stay free: a larger exponent keeps fewer free (less
// memory, longer probe sequences near the limit), a smaller one the reverse.
inline constexpr std::uint32_t kDefaultReserveExponent = 3;
inline constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > kMaxU64 - b ? kMaxU64 : a + b;
}

// x >> shift, with shifts of 64 or more giving 0 instead of undefined behaviour.
constexpr std::uint64_t shift_right(std::uint64_t x, std::uint64_t shift) noexcept {
    return shift >= 64 ? 0 : x >> shift;
}

constexpr std::uint64_t insertion_limit(std::uint64_t slots, std::uint32_t exponent) noexcept {
    return slots - shift_right(slots, exponent);
}

// How many deleted slots a run of n slots (an elastic level, a whole funnel
// table) tolerates before it is rebuilt: three quarters of a small run, half
// plus 64 from 256 slots on, so that a large run never carries more than 64
// deleted slots beyond half. A lower limit rebuilds more often (each rebuild
// a pass over the table); a higher one lets deleted slots lengthen funnel
// walks, which stop only at an empty slot.
constexpr std::uint64_t deleted_slot_limit(std::uint64_t n) noexcept {
    std::uint64_t half = n / 2;
    std::uint64_t three_quarters = (n > kMaxU64 / 3 ? kMaxU64 : 3 * n) / 4;
    return std::max(half, std::min(three_quarters, half + 64));
}

enum class CapacityError : std::uint8_t {
    kOverflow,  // a slot count, byte size or growth target beyond what the engine allows
    kAlloc,     // the allocator refused the storage
};

constexpr const char* capacity_error_text(CapacityError error) noexcept {
    return error == CapacityError::kOverflow ? "capacity overflow" : "memory allocation failed";
}

struct ConstructionError {
    enum class Kind : std::uint8_t { kReserveNotPositive, kExponentBelowMinimum, kCapacity };

    Kind kind;
    std::uint32_t exponent = 0;  // kExponentBelowMinimum
    std::uint32_t minimum = 0;   // kExponentBelowMinimum
    CapacityError capacity = CapacityError::kOverflow;  // kCapacity

    static ConstructionError reserve_not_positive() { return {Kind::kReserveNotPositive}; }
    static ConstructionError exponent_below_minimum(std::uint32_t exponent, std::uint32_t minimum) {
        return {Kind::kExponentBelowMinimum, exponent, minimum};
    }
    static ConstructionError from(CapacityError error) { return {Kind::kCapacity, 0, 0, error}; }

    std::string text() const {
        switch (kind) {
            case Kind::kReserveNotPositive: return "reserve exponent must be positive";
            case Kind::kExponentBelowMinimum:
                return "Funnel reserve exponent " + std::to_string(exponent) + " is below the minimum " +
                       std::to_string(minimum);
            case Kind::kCapacity: break;
        }
        return capacity_error_text(capacity);
    }
};

// How engine constructors report a ConstructionError: the caller decides
// whether it becomes a ValueError, an internal failure with a prefix, or a
// MemoryError.
class ConstructionFailure : public std::exception {
public:
    explicit ConstructionFailure(ConstructionError error) : error_(error), text_(error.text()) {}
    const ConstructionError& error() const noexcept { return error_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    ConstructionError error_;
    std::string text_;
};

// Absent means the default exponent; 0 is refused.
inline Expected<std::uint32_t, ConstructionError> validate_reserve_exponent(std::optional<std::uint32_t> value) {
    if (!value) return kDefaultReserveExponent;
    if (*value == 0) return Unexpected{ConstructionError::reserve_not_positive()};
    return *value;
}

// ---- Elastic sizing -------------------------------------------------------
// Elastic slot counts are 0 or powers of two from 16 to 2^32.

inline constexpr std::uint64_t kElasticMinSlots = 16;
inline constexpr std::uint64_t kElasticMaxSlots = std::uint64_t{1} << 32;

// The smallest admissible slot count whose insertion limit holds `capacity`.
constexpr Expected<std::uint64_t, CapacityError> elastic_slot_count(std::uint64_t capacity,
                                                                    std::uint32_t exponent) noexcept {
    if (capacity == 0) return std::uint64_t{0};
    if (capacity > kElasticMaxSlots) return Unexpected{CapacityError::kOverflow};
    std::uint64_t slots = kElasticMinSlots;
    while (insertion_limit(slots, exponent) < capacity) {
        if (slots >= kElasticMaxSlots) return Unexpected{CapacityError::kOverflow};
        slots *= 2;
    }
    return slots;
}

// The slot count an elastic table grows to when one more entry must fit:
// 16 from nothing, else double (2^63 and up saturate, which the rebuild's own
// 2^32 bound then refuses).
constexpr std::uint64_t elastic_grow_target(std::uint64_t slots) noexcept {
    if (slots == 0) return kElasticMinSlots;
    return slots >= (std::uint64_t{1} << 63) ? kMaxU64 : slots * 2;
}

// The slot count an elastic table grows to so that `needed` entries fit,
// doubling from max(slots, 16). Empty when a doubling would pass 2^64.
constexpr std::optional<std::uint64_t> elastic_reserve_target(std::uint64_t slots, std::uint32_t exponent,
                                                              std::uint64_t needed) noexcept {
    std::uint64_t candidate = slots < kElasticMinSlots ? kElasticMinSlots : slots;
    while (insertion_limit(candidate, exponent) < needed) {
        if (candidate >= (std::uint64_t{1} << 63)) return std::nullopt;
        candidate *= 2;
    }
    return candidate;
}

// ---- Funnel growth --------------------------------------------------------
// A funnel table grows to at least twice its previous insertion limit; the
// slot count for the target comes from funnel_slot_count. Empty when the
// request is beyond what any table can hold.
constexpr std::optional<std::uint64_t> funnel_growth_target(std::uint64_t needed, std::uint64_t limit) noexcept {
    if (needed > (std::uint64_t{1} << 63) - 2) return std::nullopt;
    std::uint64_t doubled = limit >= (std::uint64_t{1} << 63) ? kMaxU64 : 2 * limit;
    return needed > doubled ? needed : doubled;
}

}  // namespace korvane
