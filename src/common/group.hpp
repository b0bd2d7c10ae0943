#pragma once
// Sixteen control bytes read at once.
//
// Both engines scan control bytes in groups: the funnel engine for its
// buckets and free-slot search, both for the slot walk. A Group answers
// "which of these 16 bytes match a tag / are free / are occupied" as a
// BitMask whose bit i stands for byte i. SSE2 does it with one compare and a
// movemask; elsewhere a plain loop gives the same masks.

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/control.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KORVANE_HAVE_SSE2 1
#else
#define KORVANE_HAVE_SSE2 0
#endif

namespace korvane {

// A set of byte positions within one group, visited lowest first.
class BitMask {
public:
    constexpr explicit BitMask(std::uint32_t bits) noexcept : bits_(bits) {}

    constexpr explicit operator bool() const noexcept { return bits_ != 0; }
    constexpr unsigned lowest() const noexcept { return static_cast<unsigned>(std::countr_zero(bits_)); }
    constexpr unsigned count() const noexcept { return static_cast<unsigned>(std::popcount(bits_)); }
    constexpr std::uint32_t bits() const noexcept { return bits_; }
    constexpr BitMask without_lowest() const noexcept { return BitMask(bits_ & (bits_ - 1)); }
    constexpr BitMask below(unsigned width) const noexcept {
        return BitMask(width >= 32 ? bits_ : bits_ & ((1u << width) - 1));
    }

    // Range-for over the set positions.
    class iterator {
    public:
        constexpr explicit iterator(std::uint32_t bits) noexcept : bits_(bits) {}
        constexpr unsigned operator*() const noexcept { return static_cast<unsigned>(std::countr_zero(bits_)); }
        constexpr iterator& operator++() noexcept {
            bits_ &= bits_ - 1;
            return *this;
        }
        constexpr bool operator==(const iterator&) const = default;

    private:
        std::uint32_t bits_;
    };
    constexpr iterator begin() const noexcept { return iterator(bits_); }
    constexpr iterator end() const noexcept { return iterator(0); }

private:
    std::uint32_t bits_;
};

// A tag in every byte of a group's width: what Group::match compares the
// group with. A walk that matches many groups against one tag makes it once,
// where each match would otherwise repeat it from the tag's byte.
class RepeatedTag {
public:
    explicit RepeatedTag(HashTag tag) noexcept
#if KORVANE_HAVE_SSE2
        : vector_(_mm_set1_epi8(static_cast<char>(tag.value())))
#else
        : value_(tag.value())
#endif
    {
    }

private:
    friend class Group;
#if KORVANE_HAVE_SSE2
    __m128i vector_;
#else
    std::uint8_t value_;
#endif
};

class Group {
public:
    static constexpr unsigned kWidth = 16;

    // Reads kWidth bytes starting at `bytes`; all of them must be readable.
    explicit Group(const ControlByte* bytes) noexcept {
#if KORVANE_HAVE_SSE2
        vector_ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
#else
        std::memcpy(bytes_, bytes, kWidth);
#endif
    }

    BitMask match(HashTag tag) const noexcept { return match(RepeatedTag(tag)); }

    BitMask match(const RepeatedTag& tag) const noexcept {
#if KORVANE_HAVE_SSE2
        return BitMask(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(vector_, tag.vector_))));
#else
        std::uint32_t bits = 0;
        for (unsigned i = 0; i < kWidth; ++i) bits |= std::uint32_t{bytes_[i] == tag.value_} << i;
        return BitMask(bits);
#endif
    }

    BitMask match_free() const noexcept {
#if KORVANE_HAVE_SSE2
        __m128i low_bits = _mm_and_si128(vector_, _mm_set1_epi8(0x7F));
        return BitMask(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low_bits, _mm_setzero_si128()))));
#else
        std::uint32_t bits = 0;
        for (unsigned i = 0; i < kWidth; ++i) bits |= std::uint32_t{(bytes_[i] & 0x7F) == 0} << i;
        return BitMask(bits);
#endif
    }

    BitMask match_empty() const noexcept {
#if KORVANE_HAVE_SSE2
        return BitMask(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(vector_, _mm_setzero_si128()))));
#else
        std::uint32_t bits = 0;
        for (unsigned i = 0; i < kWidth; ++i) bits |= std::uint32_t{bytes_[i] == 0} << i;
        return BitMask(bits);
#endif
    }

    BitMask match_occupied() const noexcept { return BitMask(~match_free().bits() & 0xFFFFu); }

private:
#if KORVANE_HAVE_SSE2
    __m128i vector_;
#else
    std::uint8_t bytes_[kWidth];
#endif
};

}  // namespace korvane
