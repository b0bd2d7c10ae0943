#pragma once
// Control bytes and hash tags, shared by both engines.
//
// Every slot has one control byte:
//
//     0x00        empty    never used since the storage was created or cleared
//     0x80        deleted  a removed entry; insertion may reuse the slot
//     0x01..0x7F  occupied the HashTag of the key stored there
//
// A slot is free when none of the low seven bits is set and occupied when any
// is, so one mask of 0x7F answers both questions for a whole group of bytes.
//
//     empty --insert--> occupied --remove--> deleted --insert--> occupied
//       ^                                       |
//       +------------- clear / rebuild ---------+

#include <cstdint>

namespace korvane {

enum class ControlByte : std::uint8_t {
    kEmpty = 0x00,
    kDeleted = 0x80,
};

static_assert(sizeof(ControlByte) == 1, "control bytes are scanned 16 to a vector register");
static_assert((static_cast<std::uint8_t>(ControlByte::kDeleted) & 0x7F) == 0,
              "a deleted slot must read as free under the 0x7F occupancy mask");

// The seven top bits of a mixed hash, never 0 so that a tag can never be
// mistaken for an empty or deleted slot.
class HashTag {
public:
    static constexpr HashTag of(std::uint64_t mixed) noexcept {
        std::uint8_t top = static_cast<std::uint8_t>(mixed >> 57);
        return HashTag(top < 1 ? 1 : top);
    }
    constexpr std::uint8_t value() const noexcept { return value_; }
    constexpr ControlByte control() const noexcept { return static_cast<ControlByte>(value_); }
    friend constexpr bool operator==(HashTag, HashTag) = default;

private:
    explicit constexpr HashTag(std::uint8_t value) : value_(value) {}
    std::uint8_t value_;
};

static_assert(HashTag::of(0).value() == 1 && HashTag::of(~0ull).value() == 127,
              "tags must stay in 1..127, clear of the empty and deleted markers");

constexpr bool is_occupied(ControlByte c) noexcept { return (static_cast<std::uint8_t>(c) & 0x7F) != 0; }
constexpr bool is_free(ControlByte c) noexcept { return !is_occupied(c); }

}  // namespace korvane
