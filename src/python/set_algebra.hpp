#pragma once
// The set algebra: union, intersection, difference and symmetric difference
// as new-set methods, update methods, plain operators and in-place
// operators, all made of the steps of set_steps.hpp.
//
//                         new set (shared borrow)    in place (exclusive borrow)
//     absorb              union(*others), |          update(*others), |=
//     retain              intersection(*others), &   intersection_update(*others), &=
//     discard-all         difference(*others), -     difference_update(*others), -=
//     toggle              symmetric_difference, ^    symmetric_difference_update, ^=
//
// A new-set form copies the receiver and applies its step to the copy once
// per operand, left to right; a failure drops the copy. An update form
// applies its step to the receiver itself, keeps what the steps did before a
// failure, and advances the mutation counter once, at a successful end, if
// some step changed the set.
//
// Every operand may be any iterable, also for the operators (unlike the
// built-in set). The plain operators therefore serve both operand orders:
// CPython calls the same slot for `s | x` and for `x | s`, so the slot first
// tries s as the left operand and then as the right one (see
// `binary_operator`).

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "python/collection.hpp"
#include "python/construction.hpp"
#include "python/iteration.hpp"
#include "python/set_steps.hpp"

namespace korvane::py {

enum class StepKind : std::uint8_t { kAbsorb, kRetain, kDiscardAll, kToggle };

// Elements the step removes go to `deferred`, released after the caller's
// borrow.
template <class Cls, StepKind Step>
Outcome apply_step(typename Cls::Table& target, PyObject* operand, DeferredRelease& deferred) {
    if constexpr (Step == StepKind::kAbsorb) {
        return absorb<Cls>(target, operand);
    } else if constexpr (Step == StepKind::kRetain) {
        return retain<Cls>(target, operand, deferred);
    } else if constexpr (Step == StepKind::kDiscardAll) {
        return discard_all<Cls>(target, operand, deferred);
    } else {
        return toggle<Cls>(target, operand, deferred);
    }
}

// The operands of a call: the collected `*others`, or the one `other`.
using Operands = std::span<PyObject* const>;

inline Operands collected_operands(const BoundArguments& args) noexcept {
    PyObject* others = args.extra_positional();
    return {PySequence_Fast_ITEMS(others), static_cast<std::size_t>(PyTuple_GET_SIZE(others))};
}

// The length of an operand when it can be had without running Python code:
// a set of this class (whose borrow its step takes anyway) or an exact
// built-in container; empty otherwise.
template <class Cls>
std::optional<std::uint64_t> length_without_python(PyObject* operand) {
    if (is_instance<Cls>(operand)) {
        Borrowed<Cls, SharedBorrow> other(operand);
        if (!other) {
            PyErr_Clear();  // the step itself reports the refusal
            return std::nullopt;
        }
        return other.table().size();
    }
    if (PyAnySet_CheckExact(operand) || PyDict_CheckExact(operand) || PyList_CheckExact(operand) ||
        PyTuple_CheckExact(operand)) {
        return length_if_known(operand);
    }
    return std::nullopt;
}

// The size a result may reach: what the steps that only add (union,
// symmetric difference) could add at most to the receiver's length, so that
// the result is laid out once instead of growing under the steps.
template <class Cls, StepKind Step>
std::uint64_t result_size_bound(const typename Cls::Table& receiver, Operands operands) {
    std::uint64_t bound = receiver.size();
    if constexpr (Step == StepKind::kAbsorb || Step == StepKind::kToggle) {
        for (PyObject* operand : operands) {
            if (std::optional<std::uint64_t> length = length_without_python<Cls>(operand))
                bound = saturating_add(bound, *length);
        }
    }
    return bound;
}

// Whether a step has a looked-up result (below): intersection and
// difference keep a subset of the receiver.
template <StepKind Step>
inline constexpr bool kKeepsPartOfReceiver = Step == StepKind::kRetain || Step == StepKind::kDiscardAll;

// The result of intersection or difference with one same-class operand
// `other`, built by lookups instead of removals from a copy: the receiver's
// elements that `other` has (retain) or lacks (discard-all). The elements
// kept are those of the copy-then-step route, and no entry is placed only to
// be taken out again. The operand walked is the receiver or, for an
// intersection, a smaller `other`, as the built-in set walks the smaller; as
// there, each walked element is compared with the stored elements of the
// table it is looked up in. The result is sized as the copy would be, or for
// the smaller operand when that is walked (it holds no more).
template <class Cls, StepKind Step>
typename Cls::Table looked_up_result(const typename Cls::Table& receiver, const typename Cls::Table& other,
                                     std::uint64_t bound) {
    static_assert(kKeepsPartOfReceiver<Step>);
    using Table = typename Cls::Table;
    if constexpr (Step == StepKind::kRetain) {
        // The receiver's own object (the one found) goes into the result.
        if (other.size() < receiver.size()) {
            Table result = build_presized<Cls>(other.size(), other.size());
            walk_keys(other, PrefetchLookupAndInsert<Table, Table>{&receiver, &result}, [&](const StoredKey& key) {
                if (const typename Table::Entry* found = receiver.find(key))
                    insert_absent_reference(result, found->key);
                return Flow::kContinue;
            });
            return result;
        }
    }
    Table result = build_presized<Cls>(bound, receiver.size());
    const bool keep_found = Step == StepKind::kRetain;
    walk_keys(receiver, PrefetchLookupAndInsert<Table, Table>{&other, &result}, [&](const StoredKey& key) {
        if ((other.find(key) != nullptr) == keep_found) insert_absent_reference(result, key);
        return Flow::kContinue;
    });
    return result;
}

// The symmetric difference with one same-class operand `other`, built by
// lookups instead of toggling a copy of the receiver: each element of
// `other` is looked up in the receiver, as the toggle looks it up in the
// copy (the stored element on the left of __eq__, each equal pair compared
// once), and enters the result when it is not found; then the receiver's
// elements that no element of `other` found enter it. Nothing is placed
// only to be removed again, and the result holds no deleted slots. An
// element of the receiver found a second time (only an __eq__ that is not
// an equivalence can do that) counts as not found, as it would be in the
// copy it had already left.
template <class Cls>
typename Cls::Table toggled_result(const typename Cls::Table& receiver, const typename Cls::Table& other,
                                   std::uint64_t bound) {
    using Table = typename Cls::Table;
    Table result = build_presized<Cls>(bound, receiver.size());
    std::vector<std::uint64_t> found_bits(receiver.slot_count() / 64 + 1, 0);
    walk_keys(other, PrefetchLookupAndInsert<Table, Table>{&receiver, &result}, [&](const StoredKey& key) {
        std::optional<SlotIndex> slot = receiver.find_slot(key);
        const std::uint64_t bit = slot ? std::uint64_t{1} << (*slot % 64) : 0;
        if (slot && (found_bits[*slot / 64] & bit) == 0) {
            found_bits[*slot / 64] |= bit;
        } else {
            insert_absent_reference(result, key);
        }
        return Flow::kContinue;
    });
    LookaheadWalk<Table, PrefetchInto<Table>> walk(receiver, receiver.walk(), PrefetchInto<Table>{&result});
    while (std::optional<SlotIndex> slot = walk.next()) {
        if ((found_bits[*slot / 64] >> (*slot % 64) & 1) == 0)
            insert_absent_reference(result, receiver.entry_at(*slot).key);
    }
    return result;
}

// A copy of the receiver's table with the step applied once per operand, as
// a new set; the receiver must be borrowed (shared) by the caller.
template <class Cls, StepKind Step>
PyObject* combined_copy(const typename Cls::Table& receiver, Operands operands, DeferredRelease& deferred) {
    const std::uint64_t bound = result_size_bound<Cls, Step>(receiver, operands);
    if constexpr (kKeepsPartOfReceiver<Step>) {
        if (operands.size() == 1 && is_instance<Cls>(operands[0])) {
            std::optional<typename Cls::Table> result;
            Flow flow = read_same_class<Cls>(operands[0], [&](const typename Cls::Table& other) {
                result.emplace(looked_up_result<Cls, Step>(receiver, other, bound));
                return Flow::kContinue;
            });
            if (flow == Flow::kError) return nullptr;
            return wrap_table<Cls>(std::move(*result));
        }
    }
    if constexpr (Step == StepKind::kToggle) {
        if (operands.size() == 1 && is_instance<Cls>(operands[0])) {
            std::optional<typename Cls::Table> result;
            Flow flow = read_same_class<Cls>(operands[0], [&](const typename Cls::Table& other) {
                result.emplace(toggled_result<Cls>(receiver, other, bound));
                return Flow::kContinue;
            });
            if (flow == Flow::kError) return nullptr;
            fit_after_load<Cls>(*result, 0);
            return wrap_table<Cls>(std::move(*result));
        }
    }
    typename Cls::Table result = copy_table<Cls>(receiver, bound);
    for (PyObject* operand : operands) {
        if (failed(apply_step<Cls, Step>(result, operand, deferred))) return nullptr;
    }
    // Laid out for `bound`: operands that repeated themselves leave it far
    // larger than its elements need.
    if constexpr (!kKeepsPartOfReceiver<Step>) fit_after_load<Cls>(result, 0);
    return wrap_table<Cls>(std::move(result));
}

template <class Cls, StepKind Step>
PyObject* new_set_form(PyObject* self, Operands operands) {
    DeferredRelease deferred;
    Borrowed<Cls, SharedBorrow> receiver(self);
    if (!receiver) return nullptr;
    return combined_copy<Cls, Step>(receiver.table(), operands, deferred);
}

// Applies the step to the receiver once per operand; false on the first
// failure, with what was done so far left in place. The watch bumps for any
// change, one made before a failure included.
template <class Cls, StepKind Step>
bool update_in_place(Collection<Cls>& receiver, Operands operands, DeferredRelease& deferred) {
    ChangeWatch<Cls> watch(receiver);
    for (PyObject* operand : operands) {
        Outcome outcome = apply_step<Cls, Step>(receiver.table, operand, deferred);
        if (changed(outcome)) watch.stored();
        if (failed(outcome)) return false;
    }
    return true;
}

template <class Cls, StepKind Step>
PyObject* update_form(PyObject* self, Operands operands) {
    DeferredRelease deferred;  // removed elements, released after the borrow
    Borrowed<Cls, ExclusiveBorrow> receiver(self);
    if (!receiver) return nullptr;
    if (!update_in_place<Cls, Step>(receiver.collection(), operands, deferred)) return nullptr;
    Py_RETURN_NONE;
}

// ---- Methods ----------------------------------------------------------------

// The Python name of the method that applies `Step` to a new set or, in
// place, to the receiver.
template <StepKind Step, bool InPlace>
constexpr std::string_view algebra_method_name() noexcept {
    if constexpr (Step == StepKind::kAbsorb) {
        return InPlace ? "update" : "union";
    } else if constexpr (Step == StepKind::kRetain) {
        return InPlace ? "intersection_update" : "intersection";
    } else if constexpr (Step == StepKind::kDiscardAll) {
        return InPlace ? "difference_update" : "difference";
    } else {
        return InPlace ? "symmetric_difference_update" : "symmetric_difference";
    }
}

// union, intersection, difference, update, intersection_update and
// difference_update: any number of positional operands, no keywords.
template <class Cls, StepKind Step, bool InPlace>
PyObject* set_others_method(PyObject* self, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        static constexpr binding::Signature kSignature{
            .class_name = Cls::kName, .method_name = algebra_method_name<Step, InPlace>(), .collects_positional = true};
        BoundArguments args;
        if (!bind_call(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames, args)) return nullptr;
        Operands operands = collected_operands(args);
        return InPlace ? update_form<Cls, Step>(self, operands) : new_set_form<Cls, Step>(self, operands);
    });
}

// symmetric_difference and symmetric_difference_update: one required `other`.
template <class Cls, bool InPlace>
PyObject* set_toggle_method(PyObject* self, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        static constexpr binding::Signature kSignature = binding::single_parameter_signature(
            Cls::kName, algebra_method_name<StepKind::kToggle, InPlace>(), kOtherParameter);
        BoundArguments args;
        if (!bind_call(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames, args)) return nullptr;
        PyObject* other = args.object(kOther);
        Operands operands{&other, 1};
        return InPlace ? update_form<Cls, StepKind::kToggle>(self, operands)
                       : new_set_form<Cls, StepKind::kToggle>(self, operands);
    });
}

// ---- Operators --------------------------------------------------------------

// a - b with the set b on the right: the elements of the iterable a that b
// lacks, in a new set of b's class. a is read like any foreign operand, even
// when it is a set of this class whose borrow was refused.
template <class Cls>
PyObject* reflected_difference(PyObject* a, const typename Cls::Table& b, DeferredRelease& deferred) {
    typename Cls::Table result = build_table<Cls>(0, kDefaultReserveExponent, Construction::kDefault);
    if (absorb_foreign(result, a) == Flow::kError) return nullptr;
    for_each_key(b, result, [&](const StoredKey& key) {
        remove_equal(result, key, deferred);
        return Flow::kContinue;
    });
    return wrap_table<Cls>(std::move(result));
}

// |, &, - and ^. Forward role: a is a set of this class, and the result is
// a's new-set form with b as operand. Reflected role, when a is something
// else: b is such a set, and the result is b's copy with the step applied to
// a, so that for | and & the elements kept are b's objects; - is the one
// operator that is not symmetric, so it gets its own reflected form. A set
// of this class that cannot be borrowed (another thread, or an operation
// further up this thread's stack, is changing it) fails the operator with
// RuntimeError "Already mutably borrowed". Neither role: NotImplemented, and
// CPython raises its TypeError.
template <class Cls, StepKind Step>
PyObject* binary_operator(PyObject* a, PyObject* b) {
    return boundary([&]() -> PyObject* {
        DeferredRelease deferred;
        if (is_instance<Cls>(a)) {
            Borrowed<Cls, SharedBorrow> left(a);
            if (!left) return nullptr;
            return combined_copy<Cls, Step>(left.table(), Operands{&b, 1}, deferred);
        }
        if (is_instance<Cls>(b)) {
            Borrowed<Cls, SharedBorrow> right(b);
            if (!right) return nullptr;
            if constexpr (Step == StepKind::kDiscardAll) {
                return reflected_difference<Cls>(a, right.table(), deferred);
            } else {
                return combined_copy<Cls, Step>(right.table(), Operands{&a, 1}, deferred);
            }
        }
        Py_RETURN_NOTIMPLEMENTED;
    });
}

// |=, &=, -= and ^=: the update form with one operand, returning the left
// operand itself. CPython only calls an in-place slot with an instance of
// its own class on the left.
template <class Cls, StepKind Step>
PyObject* inplace_operator(PyObject* a, PyObject* b) {
    return boundary([&]() -> PyObject* {
        if (!is_instance<Cls>(a)) Py_RETURN_NOTIMPLEMENTED;
        DeferredRelease deferred;  // removed elements, released after the borrow
        Borrowed<Cls, ExclusiveBorrow> receiver(a);
        if (!receiver) return nullptr;
        if (!update_in_place<Cls, Step>(receiver.collection(), Operands{&b, 1}, deferred)) return nullptr;
        return Py_NewRef(a);
    });
}

}  // namespace korvane::py
