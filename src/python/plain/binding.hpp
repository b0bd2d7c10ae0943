#pragma once
// Argument binding: which argument of a call fills which parameter, and the
// TypeError texts when they do not fit. Plain C++ (no Python.h) so that
// every message form can be tested without an interpreter; arguments.hpp
// drives it with a vectorcall's arguments and does the integer conversions.
//
// A Signature describes one callable: its class and method name, its
// positional-or-keyword parameters (a leading number of them required), its
// keyword-only parameters, and whether surplus positionals or keywords are
// collected (`*others`, `**kwargs`). Binding runs in a fixed order and stops
// at the first failure:
//
//   1. positionals fill the positional-or-keyword parameters in order; a
//      surplus goes to the collector or fails as "too many";
//   2. keywords, in call order, match keyword-only names first, then
//      positional-or-keyword names (exact text); a filled parameter fails as
//      "multiple values", an unknown name goes to the collector or fails as
//      "unexpected keyword";
//   3. required positional-or-keyword parameters still empty fail as
//      "missing ... positional", then
//   4. required keyword-only ones as "missing ... keyword".

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::binding {

// What a parameter's argument is converted to once bound.
enum class Conversion : std::uint8_t {
    kObject,              // handed over as it is
    kUnsigned64,          // int or __index__, 0 .. 2^64-1
    kOptionalUnsigned32,  // None (absent), or an int 0 .. 2^32-1
};

struct Parameter {
    std::string_view name;
    Conversion conversion = Conversion::kObject;
    bool required = false;  // keyword-only parameters only; see Signature
};

// No callable of the module has more than three parameters.
inline constexpr std::size_t kMaxParameters = 4;

struct Signature {
    std::string_view class_name;
    std::string_view method_name;
    std::span<const Parameter> positional = {};  // positional-or-keyword, in order
    std::size_t required_positional = 0;         // how many of them lead as required
    std::span<const Parameter> keyword_only = {};
    bool collects_positional = false;
    bool collects_keywords = false;

    constexpr std::size_t parameter_count() const noexcept { return positional.size() + keyword_only.size(); }
    // Parameters are numbered positional first, then keyword-only.
    constexpr const Parameter& parameter(std::size_t index) const noexcept {
        return index < positional.size() ? positional[index] : keyword_only[index - positional.size()];
    }
    // "ElasticHashMap.get()"
    std::string full_name() const {
        std::string name;
        name.append(class_name).append(".").append(method_name).append("()");
        return name;
    }
};

// A method whose one parameter, `parameter`, is required (add(value),
// issubset(other), ...). The parameter array must outlive the signature.
constexpr Signature single_parameter_signature(std::string_view class_name, std::string_view method_name,
                                               std::span<const Parameter, 1> parameter) noexcept {
    return {.class_name = class_name, .method_name = method_name, .positional = parameter, .required_positional = 1};
}

// Where a parameter's argument came from.
struct Source {
    enum class Kind : std::uint8_t { kEmpty, kPositional, kKeyword };
    Kind kind = Kind::kEmpty;
    std::size_t index = 0;  // into the positionals, or into the keyword names
};

using Sources = std::array<Source, kMaxParameters>;

struct Failure {
    enum class Kind : std::uint8_t {
        kTooManyPositional,
        kUnexpectedKeyword,
        kMultipleValues,
        kMissingPositional,
        kMissingKeyword,
        kCollectorFailed,  // the caller's collector reported its own error
    };
    Kind kind;
    std::size_t given = 0;                  // kTooManyPositional
    std::string name;                       // kUnexpectedKeyword, kMultipleValues
    std::size_t keyword = 0;                // kUnexpectedKeyword, kMultipleValues: its index
    std::vector<std::string_view> missing;  // kMissing*
};

// Binds `positional_count` positionals and the keywords whose names
// `keyword_name(i)` returns, for i below `keyword_count`. Keywords that name
// no parameter are passed to `collect_keyword(i)` when the signature collects
// keywords; it returns false to stop binding with its own error. Surplus
// positionals are the caller's to collect: they are those at and beyond
// signature.positional.size().
template <class KeywordName, class CollectKeyword>
std::optional<Failure> bind(const Signature& signature, std::size_t positional_count, std::size_t keyword_count,
                            KeywordName&& keyword_name, CollectKeyword&& collect_keyword, Sources& sources) {
    sources = Sources{};
    const std::size_t slots = signature.positional.size();
    if (positional_count > slots && !signature.collects_positional) {
        return Failure{Failure::Kind::kTooManyPositional, positional_count, {}, 0, {}};
    }
    for (std::size_t i = 0; i < positional_count && i < slots; ++i) sources[i] = {Source::Kind::kPositional, i};

    for (std::size_t k = 0; k < keyword_count; ++k) {
        std::string_view name = keyword_name(k);
        std::optional<std::size_t> target;
        for (std::size_t j = 0; j < signature.keyword_only.size() && !target; ++j) {
            if (signature.keyword_only[j].name == name) target = slots + j;
        }
        for (std::size_t j = 0; j < slots && !target; ++j) {
            if (signature.positional[j].name == name) target = j;
        }
        if (!target) {
            if (!signature.collects_keywords) {
                return Failure{Failure::Kind::kUnexpectedKeyword, 0, std::string(name), k, {}};
            }
            if (!collect_keyword(k)) return Failure{Failure::Kind::kCollectorFailed, 0, {}, k, {}};
            continue;
        }
        if (sources[*target].kind != Source::Kind::kEmpty) {
            return Failure{Failure::Kind::kMultipleValues, 0, std::string(name), k, {}};
        }
        sources[*target] = {Source::Kind::kKeyword, k};
    }

    Failure missing{Failure::Kind::kMissingPositional, 0, {}, 0, {}};
    for (std::size_t j = 0; j < signature.required_positional; ++j) {
        if (sources[j].kind == Source::Kind::kEmpty) missing.missing.push_back(signature.positional[j].name);
    }
    if (!missing.missing.empty()) return missing;
    missing.kind = Failure::Kind::kMissingKeyword;
    for (std::size_t j = 0; j < signature.keyword_only.size(); ++j) {
        if (signature.keyword_only[j].required && sources[slots + j].kind == Source::Kind::kEmpty) {
            missing.missing.push_back(signature.keyword_only[j].name);
        }
    }
    if (!missing.missing.empty()) return missing;
    return std::nullopt;
}

// The TypeError text of a failure (not of kCollectorFailed, which carries its
// own error).
inline std::string message(const Signature& signature, const Failure& failure) {
    std::string text = signature.full_name();
    auto was_or_were = [](std::size_t n) { return n == 1 ? " was given" : " were given"; };
    switch (failure.kind) {
        case Failure::Kind::kTooManyPositional: {
            const std::size_t slots = signature.positional.size();
            text += " takes ";
            if (signature.required_positional < slots) {
                text += "from " + std::to_string(signature.required_positional) + " to ";
            }
            text += std::to_string(slots) + " positional arguments but " + std::to_string(failure.given) +
                    was_or_were(failure.given);
            return text;
        }
        case Failure::Kind::kUnexpectedKeyword:
            return text + " got an unexpected keyword argument '" + failure.name + "'";
        case Failure::Kind::kMultipleValues: return text + " got multiple values for argument '" + failure.name + "'";
        case Failure::Kind::kMissingPositional:
        case Failure::Kind::kMissingKeyword: {
            const std::size_t count = failure.missing.size();
            text += " missing " + std::to_string(count) + " required ";
            text += failure.kind == Failure::Kind::kMissingPositional ? "positional" : "keyword";
            text += count == 1 ? " argument: " : " arguments: ";
            for (std::size_t i = 0; i < count; ++i) {
                if (i > 0) text += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
                text.append("'").append(failure.missing[i]).append("'");
            }
            return text;
        }
        case Failure::Kind::kCollectorFailed: break;
    }
    return text;
}

}  // namespace korvane::binding
