// Argument binding without an interpreter: which argument fills which
// parameter, the order of the checks, and every TypeError text.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "python/plain/binding.hpp"

namespace korvane::binding {
namespace {

constexpr Parameter kKeyDefault[] = {{"key"}, {"default"}};
constexpr Parameter kValue[] = {{"value"}};
constexpr Parameter kOther[] = {{"other"}};
constexpr Parameter kCapacity[] = {{"capacity", Conversion::kUnsigned64}};
constexpr Parameter kThree[] = {{"a"}, {"b"}, {"c"}};
// The third member marks the parameter as required: left out, it is reported as a missing keyword
// argument, while capacity, declared without it, may stay empty.
constexpr Parameter kRequiredKeyword[] = {{"flag", Conversion::kObject, true}};

// After the class and method names used in messages come the positional parameters, how many of
// them are required, the keyword-only parameters, whether surplus positionals are accepted, and
// whether unknown keywords go to the collector. Here one of two is required, hence "from 1 to 2"
// in the message.
constexpr Signature kGet{"ElasticHashMap", "get", kKeyDefault, 1, {}, false, false};
constexpr Signature kAdd{"ElasticHashSet", "add", kValue, 1, {}, false, false};
constexpr Signature kUpdate{"FunnelHashMap", "update", kOther, 0, {}, false, true};
constexpr Signature kMapNew{"ElasticHashMap", "__new__", kOther, 0, kCapacity, false, true};
constexpr Signature kSetNew{"ElasticHashSet", "__new__", kOther, 0, kCapacity, false, false};
constexpr Signature kUnion{"FunnelHashSet", "union", {}, 0, {}, true, false};
// Two missing names are joined by "and" alone, three by commas with one before "and", so both
// lengths are needed.
constexpr Signature kTwoRequired{"X", "two", std::span(kThree).first(2), 2, {}, false, false};
constexpr Signature kThreeRequired{"X", "three", kThree, 3, {}, false, false};
constexpr Signature kKeywordRequired{"X", "kw", {}, 0, kRequiredKeyword, false, false};

// A call: how many positionals, and the keyword names in call order (the
// unused tail of the array stays empty).
struct Call {
    std::size_t positional = 0;
    std::array<std::string_view, 4> keywords{};

    // Counts up to the first empty name; the size check ends the loop when all four places are
    // taken.
    std::size_t keyword_count() const {
        std::size_t count = 0;
        while (count < keywords.size() && !keywords[count].empty()) ++count;
        return count;
    }
};

// What one bind left behind. Sources holds the positional parameters first, then the keyword-only
// ones; collected holds the call positions of the keywords handed to the collector.
struct Outcome {
    std::optional<Failure> failure;
    Sources sources;
    std::vector<std::size_t> collected;
};

Outcome bind_call(const Signature& signature, const Call& call) {
    Outcome outcome;
    outcome.failure = binding::bind(
        signature, call.positional, call.keyword_count(), [&](std::size_t k) { return call.keywords[k]; },
        [&](std::size_t k) {
            // Returning true lets binding go on to the next keyword.
            outcome.collected.push_back(k);
            return true;
        },
        outcome.sources);
    return outcome;
}

// A call that binds yields a marker text, so a case that expected a failure shows up as a plain
// mismatch instead of reading an empty optional.
std::string failure_text(const Signature& signature, const Call& call) {
    Outcome outcome = bind_call(signature, call);
    return outcome.failure ? message(signature, *outcome.failure) : std::string("<bound>");
}

TEST(Binding, MessagesOfEveryFailure) {
    struct Case {
        const Signature* signature;
        Call call;
        std::string text;
    };
    // A keyword that names a parameter already filled is a duplicate even where unknown keywords
    // are collected, as the update case shows. Missing names skip what a keyword has filled: with
    // b given, only a and c are listed.
    const Case cases[] = {
        {&kGet, {0, {}}, "ElasticHashMap.get() missing 1 required positional argument: 'key'"},
        {&kGet, {3, {}}, "ElasticHashMap.get() takes from 1 to 2 positional arguments but 3 were given"},
        {&kAdd, {2, {}}, "ElasticHashSet.add() takes 1 positional arguments but 2 were given"},
        {&kMapNew, {2, {}}, "ElasticHashMap.__new__() takes from 0 to 1 positional arguments but 2 were given"},
        {&kGet, {1, {"x"}}, "ElasticHashMap.get() got an unexpected keyword argument 'x'"},
        {&kUpdate, {1, {"other"}}, "FunnelHashMap.update() got multiple values for argument 'other'"},
        {&kGet, {0, {"key", "key"}}, "ElasticHashMap.get() got multiple values for argument 'key'"},
        {&kSetNew,
         {0, {"capacity", "capacity"}},
         "ElasticHashSet.__new__() got multiple values for argument 'capacity'"},
        {&kTwoRequired, {0, {}}, "X.two() missing 2 required positional arguments: 'a' and 'b'"},
        {&kThreeRequired, {0, {}}, "X.three() missing 3 required positional arguments: 'a', 'b', and 'c'"},
        {&kThreeRequired, {0, {"b"}}, "X.three() missing 2 required positional arguments: 'a' and 'c'"},
        {&kKeywordRequired, {0, {}}, "X.kw() missing 1 required keyword argument: 'flag'"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure_text(*c.signature, c.call), c.text);
}

// The verb follows the number given, not the number accepted: one given is "was", two or more are
// "were".
TEST(Binding, WasForOneGivenArgument) {
    static constexpr Signature none{"X", "none", {}, 0, {}, false, false};
    EXPECT_EQ(failure_text(none, {1, {}}), "X.none() takes 0 positional arguments but 1 was given");
}

// The checks run in a fixed order: too many positionals before any keyword,
// a keyword failure before missing parameters.
TEST(Binding, FirstFailureWins) {
    // This call has two faults, three positionals for two parameters and an unknown name; the
    // count is reported.
    EXPECT_EQ(bind_call(kGet, {3, {"nope"}}).failure->kind, Failure::Kind::kTooManyPositional);
    // The required key is missing here too, but the unknown keyword is reported first.
    EXPECT_EQ(bind_call(kGet, {0, {"nope"}}).failure->kind, Failure::Kind::kUnexpectedKeyword);
    EXPECT_EQ(bind_call(kGet, {1, {"key"}}).failure->kind, Failure::Kind::kMultipleValues);
}

TEST(Binding, FillsParametersFromPositionalsAndKeywords) {
    Outcome outcome = bind_call(kGet, {1, {"default"}});
    ASSERT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.sources[0].kind, Source::Kind::kPositional);
    EXPECT_EQ(outcome.sources[0].index, 0u);
    EXPECT_EQ(outcome.sources[1].kind, Source::Kind::kKeyword);
    // A keyword's index counts among the keywords alone, so it is 0 although one positional
    // precedes it.
    EXPECT_EQ(outcome.sources[1].index, 0u);

    // The names sit at 0 to 3 in call order: other at 2 and capacity at 1 fill their parameters,
    // whatever their order, and the unknown a and b are collected as 0 and 3.
    outcome = bind_call(kMapNew, {0, {"a", "capacity", "other", "b"}});
    ASSERT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.sources[0].kind, Source::Kind::kKeyword);
    EXPECT_EQ(outcome.sources[0].index, 2u);
    EXPECT_EQ(outcome.sources[1].kind, Source::Kind::kKeyword);
    EXPECT_EQ(outcome.sources[1].index, 1u);
    EXPECT_EQ(outcome.collected, (std::vector<std::size_t>{0, 3}));
}

TEST(Binding, OptionalParametersMayStayEmpty) {
    Outcome outcome = bind_call(kMapNew, {0, {}});
    ASSERT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.sources[0].kind, Source::Kind::kEmpty);
    EXPECT_EQ(outcome.sources[1].kind, Source::Kind::kEmpty);
}

TEST(Binding, PositionalCollectorTakesAnySurplus) {
    EXPECT_FALSE(bind_call(kUnion, {5, {}}).failure);
    // Accepting surplus positionals does not extend to keywords.
    EXPECT_EQ(bind_call(kUnion, {0, {"x"}}).failure->kind, Failure::Kind::kUnexpectedKeyword);
}

TEST(Binding, KeywordOnlyNamesAreMatchedFirst) {
    // A keyword-only and a positional parameter of the same name: the
    // keyword-only one wins.
    static constexpr Parameter positional[] = {{"capacity"}};
    static constexpr Signature shadowed{"X", "s", positional, 0, kCapacity, false, false};
    Outcome outcome = bind_call(shadowed, {0, {"capacity"}});
    ASSERT_FALSE(outcome.failure);
    // The positional parameter is not filled as well, and with none required that is no failure.
    EXPECT_EQ(outcome.sources[0].kind, Source::Kind::kEmpty);
    EXPECT_EQ(outcome.sources[1].kind, Source::Kind::kKeyword);
}

TEST(Binding, CollectorFailureStopsBinding) {
    // Calls bind directly because the collector in bind_call never refuses.
    Sources sources;
    std::vector<std::string_view> names{"a", "b"};
    int calls = 0;
    auto failure = binding::bind(
        kUpdate, 0, names.size(), [&](std::size_t k) { return names[k]; },
        [&](std::size_t) {
            ++calls;
            return false;
        },
        sources);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, Failure::Kind::kCollectorFailed);
    // Both names are unknown to the signature, so a single call shows that the second was not
    // offered after the first was refused.
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace korvane::binding
