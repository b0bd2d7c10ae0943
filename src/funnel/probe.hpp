#pragma once
// Where a key may live in a funnel table: its per-key hashes and its probe
// sequence.
//
// Everything is derived from the key's mixed hash h, recomputed whenever it
// is needed (rebuilds included) and never stored:
//
//     tag        HashTag::of(h), kept in the control byte
//     filter     word floor(f * h / 2^64) of the f presence-filter words,
//                bits h mod 64 and (h >> 32) mod 64
//     a, b       h + 0x7a8fbb71c84e22ec and mix64(h + 0xd9127938b4105710)
//     P(s)       mix64(a ^ s) ^ b: one independent-looking hash per salt s
//
// Every place a key can be probed has its own salt, so the bucket a key
// gets in one level says nothing about its bucket in the next.
//
// The probe sequence, in the order a walk examines it:
//
//     1. level 0 .. A-1   the W slots of bucket reduce(P(level salt)),
//                         in slot order
//     2. uniform half     L single slots main + reduce(P(uniform salt j))
//     3. two-choice half  buckets x and y of 2L slots, interleaved
//                         x[0], y[0], x[1], y[1], ...
//
// Interleaving makes "first free slot" pick the less loaded of the two
// buckets (each fills from its front), the first bucket winning ties.
//
// The sequence is handed out as ProbeWindows: up to 32 positions that are
// examined together, read 16 control bytes at a time. A level bucket wider
// than 16 slots comes as several windows; a uniform probe is a window of one
// slot; the two-choice pair is one interleaved window (or one plain window
// when both choices name the same bucket, which examines the same slots in
// the same order without looking at each twice).

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/control.hpp"
#include "common/inline.hpp"
#include "common/iter/slot_walk.hpp"
#include "common/uint128.hpp"
#include "funnel/geometry.hpp"
#include "key/hashing.hpp"

namespace korvane::funnel {

// Salts: every probe of a key draws its position from the same two key
// hashes, so each kind of probe gets its own salt and the draws stay apart.
// Level salts are the level number in bits 16 and up (never near bit 62),
// uniform salts set bit 62 with the probe number in bits 8 to 15, the two
// two-choice salts set bit 63 (and bit 62 for the second), and a rejected
// draw retries with the probe number in bits 8 to 15 and its attempt (1 to
// 7) in bits 0 to 2 (KeyHashes::reduce).
// The values themselves are fixed by the placement fingerprints: other
// salts, like other offsets below, put keys elsewhere.
inline constexpr std::uint64_t kFirstChoiceSalt = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kSecondChoiceSalt = (std::uint64_t{1} << 63) | (std::uint64_t{1} << 62);

constexpr std::uint64_t uniform_salt(std::uint64_t probe) noexcept {
    return (std::uint64_t{1} << 62) | ((probe & 0xFF) << 8);
}

constexpr std::uint64_t level_salt(std::uint64_t level) noexcept { return level << 16; }

// The per-key values of one key, for one table. Only the mixed hash is
// kept, everything else derived where it is used: one word, so that a walk
// gets it in a register instead of through memory (a walk is a call of its
// own), and a tag or an `a` costs one or two instructions to derive.
class KeyHashes {
public:
    explicit constexpr KeyHashes(std::uint64_t mixed) noexcept : mixed_(mixed) {}

    constexpr HashTag tag() const noexcept { return HashTag::of(mixed_); }
    // The mixed hash itself: equal keys have equal ones.
    constexpr std::uint64_t mixed() const noexcept { return mixed_; }

    KORVANE_INLINE constexpr std::uint64_t probe_hash(std::uint64_t salt) const noexcept {
        return probe_hash(salt, b());
    }
    // The same with b already derived.
    KORVANE_INLINE constexpr std::uint64_t probe_hash(std::uint64_t salt, std::uint64_t b) const noexcept {
        return mix64(a() ^ salt) ^ b;
    }

    // b, derived when a walk starts rather than kept: a lookup that the
    // filter turns away never needs it (13 of a miss's 72 instructions). A
    // walk derives it once and hands it to reduce_with; left to the
    // compiler, it was derived again for every window in some walks.
    KORVANE_INLINE constexpr std::uint64_t b() const noexcept { return mix64(mixed_ + 0xd9127938b4105710ull); }

    constexpr std::uint64_t filter_word(std::uint64_t words) const noexcept { return scale_to(mixed_, words); }
    constexpr std::uint64_t filter_bits() const noexcept {
        return (std::uint64_t{1} << (mixed_ & 63)) | (std::uint64_t{1} << ((mixed_ >> 32) & 63));
    }

    // An index in [0, range), uniform over the key's hashes: the high half of
    // P(salt) * range, accepted when the low half is at least `threshold`
    // (2^64 mod range); otherwise up to seven retries with fresh salts.
    // Empty when all eight draws are rejected, which for real table sizes
    // has probability below (range / 2^64)^8.
    KORVANE_INLINE constexpr std::optional<std::uint64_t> reduce(std::uint64_t salt, std::uint64_t range,
                                                                 std::uint64_t threshold,
                                                                 std::uint64_t probe = 0) const noexcept {
        return reduce_with(b(), salt, range, threshold, probe);
    }
    // The same with b already derived.
    KORVANE_INLINE constexpr std::optional<std::uint64_t> reduce_with(std::uint64_t b, std::uint64_t salt,
                                                                      std::uint64_t range, std::uint64_t threshold,
                                                                      std::uint64_t probe = 0) const noexcept {
        uint128_t product = static_cast<uint128_t>(probe_hash(salt, b)) * range;
        if (static_cast<std::uint64_t>(product) >= threshold) [[likely]]
            return static_cast<std::uint64_t>(product >> 64);
        return reduce_again(a(), b, salt, range, threshold, probe);
    }

private:
    // The retries of reduce, apart so that its first draw stays small
    // enough to sit inline in every walk. A function of its arguments alone
    // (gnu::const): a walk calling it keeps what it loaded before in
    // registers, where a call that might write memory would make it reload
    // the layout, the control pointer and the tag after every window.
    KORVANE_COLD [[gnu::const]] static constexpr std::optional<std::uint64_t> reduce_again(
        std::uint64_t a, std::uint64_t b, std::uint64_t salt, std::uint64_t range, std::uint64_t threshold,
        std::uint64_t probe) noexcept {
        const std::uint64_t retry_salt = salt | ((probe & 0xFF) << 8);
        for (std::uint64_t attempt = 1; attempt <= 7; ++attempt) {
            if (auto index = accept(mix64(a ^ (retry_salt | attempt)) ^ b, range, threshold)) return index;
        }
        return std::nullopt;
    }

    static constexpr std::optional<std::uint64_t> accept(std::uint64_t hash, std::uint64_t range,
                                                         std::uint64_t threshold) noexcept {
        uint128_t product = static_cast<uint128_t>(hash) * range;
        if (static_cast<std::uint64_t>(product) < threshold) return std::nullopt;
        return static_cast<std::uint64_t>(product >> 64);
    }

    constexpr std::uint64_t a() const noexcept { return mixed_ + 0x7a8fbb71c84e22ecull; }

    std::uint64_t mixed_;
};

// Up to 32 probe positions examined together. Position p is slot first + p,
// or, when interleaved, slot (p odd ? second : first) + p / 2.
struct ProbeWindow {
    SlotIndex first;
    SlotIndex second;
    unsigned span;
    bool interleaved;

    static constexpr ProbeWindow run(SlotIndex first, unsigned span) noexcept { return {first, first, span, false}; }
    static constexpr ProbeWindow pair(SlotIndex first, SlotIndex second, unsigned width) noexcept {
        return {first, second, 2 * width, true};
    }

    constexpr SlotIndex slot(unsigned position) const noexcept {
        if (!interleaved) return first + position;
        return ((position & 1) ? second : first) + position / 2;
    }
};

enum class ProbeEnd : std::uint8_t {
    kStopped,    // the visitor asked to stop
    kEnded,      // every window was visited
    kExhausted,  // a reduction was rejected eight times
};

// Hands the key's probe windows, in order, to visit(window), which returns
// true to stop. Indices are computed only as the walk gets to them: most
// walks end in the first levels. Only for a layout with slots: a table walks
// only once it has a block, and so skips the test (visit_probe_windows makes
// it).
// Inlined into each walk (which is itself a call of its own), so that the
// visitor's state lives in the walk's registers.
template <class Visit>
KORVANE_INLINE inline ProbeEnd visit_table_probe_windows(const FunnelLayout& layout, const KeyHashes& hashes,
                                                         Visit&& visit) {
    const std::uint64_t b = hashes.b();
    const std::uint64_t width = layout.bucket_width;
    if (width <= 16) {  // reserve exponents up to 8: one window per bucket
        const auto span = static_cast<unsigned>(width);
        for (const FunnelLevel& level : layout.levels()) {
            std::optional<std::uint64_t> bucket = hashes.reduce_with(b, level.salt, level.buckets, level.threshold);
            if (!bucket) return ProbeEnd::kExhausted;
            if (visit(ProbeWindow::run(level.start + *bucket * width, span))) return ProbeEnd::kStopped;
        }
    } else {
        for (const FunnelLevel& level : layout.levels()) {
            std::optional<std::uint64_t> bucket = hashes.reduce_with(b, level.salt, level.buckets, level.threshold);
            if (!bucket) return ProbeEnd::kExhausted;
            const SlotIndex base = level.start + *bucket * width;
            for (std::uint64_t offset = 0; offset < width; offset += 16) {
                auto span = static_cast<unsigned>(std::min<std::uint64_t>(16, width - offset));
                if (visit(ProbeWindow::run(base + offset, span))) return ProbeEnd::kStopped;
            }
        }
    }
    for (std::uint64_t j = 0; j < layout.uniform_probes; ++j) {
        std::optional<std::uint64_t> index =
            hashes.reduce_with(b, uniform_salt(j), layout.uniform_size, layout.uniform_threshold, j);
        if (!index) return ProbeEnd::kExhausted;
        if (visit(ProbeWindow::run(layout.main_size + *index, 1))) return ProbeEnd::kStopped;
    }
    std::optional<std::uint64_t> x =
        hashes.reduce_with(b, kFirstChoiceSalt, layout.two_choice_buckets, layout.two_choice_threshold);
    if (!x) return ProbeEnd::kExhausted;
    std::optional<std::uint64_t> y =
        hashes.reduce_with(b, kSecondChoiceSalt, layout.two_choice_buckets, layout.two_choice_threshold);
    if (!y) return ProbeEnd::kExhausted;
    const auto pair_width = static_cast<unsigned>(layout.two_choice_width);
    const SlotIndex first = layout.two_choice_start + *x * pair_width;
    const SlotIndex second = layout.two_choice_start + *y * pair_width;
    ProbeWindow window = *x == *y ? ProbeWindow::run(first, pair_width) : ProbeWindow::pair(first, second, pair_width);
    return visit(window) ? ProbeEnd::kStopped : ProbeEnd::kEnded;
}

// The same for any layout: the empty one has no windows.
template <class Visit>
KORVANE_INLINE inline ProbeEnd visit_probe_windows(const FunnelLayout& layout, const KeyHashes& hashes, Visit&& visit) {
    if (layout.empty()) return ProbeEnd::kEnded;
    return visit_table_probe_windows(layout, hashes, static_cast<Visit&&>(visit));
}

}  // namespace korvane::funnel
