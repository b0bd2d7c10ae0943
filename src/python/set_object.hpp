/*
 * Turns one engine's table into a Python set type. An element method binds its arguments, takes a
 * borrow of the set (exclusive to change it, shared to copy it), works on the table, and advances
 * the mutation counter only if the table really changed. Removed elements leave by way of a
 * deferred list or the return value, so the table operation itself does not drop them. SetType
 * then gathers these functions, together with the shared collection, algebra and comparison
 * templates, into the static tables that describe the type to CPython.
 */
#pragma once
// ElasticHashSet and FunnelHashSet: construction, the element operations
// and copy, and the tables their types are made from (SetType at the
// bottom). The algebra lives in set_algebra.hpp, the comparisons in
// set_compare.hpp, the operand reading and steps both use in set_steps.hpp.
//
// An element, once stored, stays the object that was stored first: adding
// an equal object (1.0 to a set holding 1) releases the newcomer and changes
// nothing, not even the mutation counter.

#include <Python.h>

#include <cstdint>
#include <optional>

#include "python/collection.hpp"
#include "python/collection_gc.hpp"
#include "python/collection_slots.hpp"
#include "python/construction.hpp"
#include "python/iteration.hpp"
#include "python/iterator_object.hpp"
#include "python/keys.hpp"
#include "python/method_table.hpp"
#include "python/pickling.hpp"
#include "python/pretty.hpp"
#include "python/set_algebra.hpp"
#include "python/set_compare.hpp"
#include "python/set_steps.hpp"

namespace korvane::py {

// ElasticHashSet(iterable=None, *, capacity=0): the table is built for
// `capacity`, then absorbs `iterable`. It is private until the object wraps
// it, so nothing else can see it half-filled, and an error destroys it.
template <class Cls>
struct SetConstructor {
    static constexpr binding::Parameter kPositional[] = {{"iterable"}};
    static constexpr binding::Parameter kKeywordOnly[] = {{"capacity", binding::Conversion::kUnsigned64}};
    static constexpr binding::Signature kSignature{
        .class_name = Cls::kName, .method_name = "__new__", .positional = kPositional, .keyword_only = kKeywordOnly};
    // Positions in the bound arguments: the positional parameters are counted first, then the
    // keyword-only ones, so `iterable` is 0 and `capacity` is 1. A further positional parameter
    // would shift kCapacity.
    static constexpr std::size_t kIterable = 0;
    static constexpr std::size_t kCapacity = 1;

    // The elements `iterable` holds, when that is a fact (exact_length);
    // else 0.
    static std::uint64_t known_length(const BoundArguments& args) {
        PyObject* iterable = args.optional_object(kIterable);
        // 0 stands for no iterable, an empty one and an unknown length alike, so the result can
        // serve as a sizing hint but not as proof that there is nothing to load.
        return iterable ? exact_length(iterable).value_or(0) : 0;
    }

    // Fills the new table through the same absorb step that update() and |= use, so equal elements
    // are treated alike in construction and in later additions. A missing iterable counts as
    // success and leaves the table as it was built. Whether anything was added is not reported,
    // only whether absorbing failed.
    static bool load(typename Cls::Table& table, const BoundArguments& args) {
        PyObject* iterable = args.optional_object(kIterable);
        return !iterable || !failed(absorb<Cls>(table, iterable));
    }
};

// ---- Element operations -----------------------------------------------------

// The single `value` parameter of add, remove and discard.
inline constexpr binding::Parameter kValueParameter[] = {{"value"}};
// Index of `value` in the bound arguments; it has to match its place in kValueParameter.
inline constexpr std::size_t kValue = 0;

// Adds one element. The return value is None whether or not the element was new, so a Python
// caller learns the difference only from the length or a membership test.
template <class Cls>
PyObject* set_add(PyObject* self, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        static constexpr binding::Signature kSignature =
            binding::single_parameter_signature(Cls::kName, "add", kValueParameter);
        // The template argument is the number of parameters in the signature, here the one
        // `value`; the two have to change together.
        ObjectArguments<1> args;
        if (!args.bind(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames)) return nullptr;
        // The access object supplies both the table and the key made from the argument, so the
        // code below neither hashes nor borrows by itself. When it comes out false, the method
        // returns nullptr at once, before the table is touched.
        KeyedBorrow<Cls, ExclusiveBorrow> access(self, args.object(kValue));
        if (!access) return nullptr;
        // The result of add_reference decides about the counter: with 1 stored, adding 1.0 yields
        // false and bump is skipped, while adding 2 yields true and bumps once.
        if (add_reference(access.table(), access.key())) bump(access.collection());
        Py_RETURN_NONE;
    });
}

// remove (`MustExist`) and discard. The KeyError of remove carries the
// element as its one argument, whatever it is: None, a tuple or a KeyError
// instance are not taken apart or raised themselves.
template <class Cls, bool MustExist>
PyObject* set_remove(PyObject* self, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        // Static per instantiation, so remove and discard each own a signature carrying their own
        // method name.
        static constexpr binding::Signature kSignature =
            binding::single_parameter_signature(Cls::kName, MustExist ? "remove" : "discard", kValueParameter);
        ObjectArguments<1> args;
        if (!args.bind(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames)) return nullptr;
        // Has to be declared before `access`: locals are destroyed in reverse order, so the borrow
        // ends first and the element is released after it. Dropping the last reference may run a
        // `__del__` that calls back into this very set, which would otherwise still be exclusively
        // borrowed.
        DeferredRelease deferred;  // the removed element, released after the borrow
        PyObject* value = args.object(kValue);
        KeyedBorrow<Cls, ExclusiveBorrow> access(self, value);
        if (!access) return nullptr;
        // One lookup both finds and removes, so no separate membership test is needed. For {1, 2},
        // discard(3) gets false here, skips the bump and returns None; remove(3) gets the same
        // false and raises instead, also with the counter unchanged.
        if (remove_equal(access.table(), access.key(), deferred)) {
            bump(access.collection());
        } else if (MustExist) {
            // The error carries the object the caller passed in, since no stored element matched
            // it.
            raise_key_error(value);
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

// pop(): the element a fresh iterator would yield first, its reference
// handed to the caller.
template <class Cls>
PyObject* set_pop(PyObject* self, PyObject*) {
    return boundary([&]() -> PyObject* {
        // No key is involved, so a plain exclusive borrow is enough and no `__hash__` or `__eq__`
        // is needed to choose the element.
        Borrowed<Cls, ExclusiveBorrow> set(self);
        if (!set) return nullptr;
        // Empty when the table has no element; that case leaves before anything is changed, so a
        // failed pop does not advance the counter.
        std::optional<SlotIndex> first = set.table().first_occupied();
        if (!first) {
            PyErr_SetString(PyExc_KeyError, "pop from an empty set");
            return nullptr;
        }
        // The table gives up its reference and OwnedRef takes it over without a new count. Holding
        // it here keeps the element alive, and owned by someone, through the two calls that
        // follow; release() then passes that one reference to the caller, so no deferred list is
        // needed.
        OwnedRef element = OwnedRef::steal(set.table().take_at(*first).key.object());
        // Taking an entry out by slot is followed by an explicit maintain() here, whereas
        // set_remove leaves everything to remove_equal. `first` must not be used after this point,
        // as it was found before the upkeep ran.
        set.table().maintain();
        // Unconditional, because this point is reached only after an element has been taken out.
        bump(set.collection());
        return element.release();
    });
}

// Serves both copy() and `__copy__`. The shared borrow lasts until the new table is finished and
// wrapped. Only the table is handed to wrap_table, so the receiver's mutation counter is not
// passed on to the copy.
template <class Cls>
PyObject* set_copy(PyObject* self, PyObject*) {
    return boundary([&]() -> PyObject* {
        Borrowed<Cls, SharedBorrow> set(self);
        if (!set) return nullptr;
        return wrap_table<Cls>(copy_table<Cls>(set.table()));
    });
}

// ---- The type ---------------------------------------------------------------

// The docstrings: each text signature, then what the method does.
namespace set_docs {
// CPython splits these strings at the `--` line followed by a blank one: what stands before it
// becomes `__text_signature__`, which inspect.signature reads, and the rest becomes `__doc__`. The
// name at the start has to equal the method's name, and `$self` marks the argument that binding
// hides.
inline constexpr const char* kAdd =
    "add($self, value)\n--\n\n"
    "Add `value` unless an equal element is present; the element stored first stays.";
inline constexpr const char* kRemove =
    "remove($self, value)\n--\n\n"
    "Remove the element equal to `value`; KeyError when there is none.";
inline constexpr const char* kDiscard =
    "discard($self, value)\n--\n\n"
    "Remove the element equal to `value`, if there is one.";
inline constexpr const char* kPop =
    "pop($self)\n--\n\n"
    "Remove and return the first element in slot order; KeyError when the set is empty.";
inline constexpr const char* kClear =
    "clear($self)\n--\n\n"
    "Remove every element; the table keeps its capacity.";
inline constexpr const char* kCopy =
    "copy($self)\n--\n\n"
    "A new set holding the same element objects, with the default reserve.";
inline constexpr const char* kUnion =
    "union($self, *others)\n--\n\n"
    "A new set with the elements of this set and of every iterable in `others`.";
inline constexpr const char* kIntersection =
    "intersection($self, *others)\n--\n\n"
    "A new set with the elements of this set that every iterable in `others` also has.";
inline constexpr const char* kDifference =
    "difference($self, *others)\n--\n\n"
    "A new set with the elements of this set that no iterable in `others` has.";
// Takes exactly one operand, unlike its neighbours with `*others`. For {1, 2} and {2, 3} the
// shared 2 drops out and {1, 3} remains.
inline constexpr const char* kSymmetricDifference =
    "symmetric_difference($self, other)\n--\n\n"
    "A new set with the elements that are in exactly one of this set and `other`.";
inline constexpr const char* kUpdate =
    "update($self, *others)\n--\n\n"
    "Add the elements of every iterable in `others`.";
inline constexpr const char* kIntersectionUpdate =
    "intersection_update($self, *others)\n--\n\n"
    "Keep only the elements that every iterable in `others` also has.";
inline constexpr const char* kDifferenceUpdate =
    "difference_update($self, *others)\n--\n\n"
    "Remove the elements that some iterable in `others` has.";
inline constexpr const char* kSymmetricDifferenceUpdate =
    "symmetric_difference_update($self, other)\n--\n\n"
    "Keep the elements that are in exactly one of this set and `other`.";
inline constexpr const char* kIsdisjoint =
    "isdisjoint($self, other)\n--\n\n"
    "True when this set and the iterable `other` have no element in common.";
inline constexpr const char* kIssubset =
    "issubset($self, other)\n--\n\n"
    "True when the iterable `other` has every element of this set.";
inline constexpr const char* kIssuperset =
    "issuperset($self, other)\n--\n\n"
    "True when this set has every element of the iterable `other`.";
inline constexpr const char* kSizeof =
    "__sizeof__($self)\n--\n\n"
    "Size in memory, in bytes: the object and the storage its table owns, not the elements.";
}  // namespace set_docs

// Everything is static and made per engine, so two engines give two separate Python types built
// from the same templates. The tables refer to one another: kSpec points to kSlots, which points
// to kMethods.
template <class Engine>
struct SetType {
    using Cls = SetClass<Engine>;
    using Constructor = SetConstructor<Cls>;

    // CPython keeps pointers into this array instead of copying it, so it must live as long as the
    // type. It reads up to the empty entry, which therefore has to stay last, after the
    // conditional entries too.
    static inline PyMethodDef kMethods[] = {
        fastcall_method<set_add<Cls>>("add", set_docs::kAdd),
        fastcall_method<set_remove<Cls, true>>("remove", set_docs::kRemove),
        fastcall_method<set_remove<Cls, false>>("discard", set_docs::kDiscard),
        noargs_method<set_pop<Cls>>("pop", set_docs::kPop),
        noargs_method<collection_clear<Cls>>("clear", set_docs::kClear),
        noargs_method<set_copy<Cls>>("copy", set_docs::kCopy),
        noargs_method<set_copy<Cls>>("__copy__", kCopyDunderDoc),
        fastcall_method<set_others_method<Cls, StepKind::kAbsorb, false>>("union", set_docs::kUnion),
        fastcall_method<set_others_method<Cls, StepKind::kRetain, false>>("intersection", set_docs::kIntersection),
        fastcall_method<set_others_method<Cls, StepKind::kDiscardAll, false>>("difference", set_docs::kDifference),
        fastcall_method<set_toggle_method<Cls, false>>("symmetric_difference", set_docs::kSymmetricDifference),
        fastcall_method<set_others_method<Cls, StepKind::kAbsorb, true>>("update", set_docs::kUpdate),
        fastcall_method<set_others_method<Cls, StepKind::kRetain, true>>("intersection_update",
                                                                         set_docs::kIntersectionUpdate),
        fastcall_method<set_others_method<Cls, StepKind::kDiscardAll, true>>("difference_update",
                                                                             set_docs::kDifferenceUpdate),
        fastcall_method<set_toggle_method<Cls, true>>("symmetric_difference_update",
                                                      set_docs::kSymmetricDifferenceUpdate),
        fastcall_method<set_relation_method<Cls, Relation::kDisjoint>>("isdisjoint", set_docs::kIsdisjoint),
        fastcall_method<set_relation_method<Cls, Relation::kSubset>>("issubset", set_docs::kIssubset),
        fastcall_method<set_relation_method<Cls, Relation::kSuperset>>("issuperset", set_docs::kIssuperset),
        class_method<collection_with_options<Cls>>("with_options", kWithOptionsDoc),
        class_method<collection_class_getitem<Cls>>("__class_getitem__", kClassGetitemDoc),
        noargs_method<collection_reduce<Cls>>("__reduce__", kSetReduceDoc),
        onearg_method<collection_setstate<Cls>>("__setstate__", kSetSetstateDoc),
        noargs_method<collection_sizeof<Cls>>("__sizeof__", set_docs::kSizeof),
        fastcall_method<collection_repr_pretty<Cls>>("_repr_pretty_", kReprPrettyDoc),
#if KORVANE_CHECK_CONSISTENCY
        noargs_method<collection_check_consistency<Cls>>("_check_consistency", kCheckConsistencyDoc),
        onearg_method<collection_break_invariant<Cls>>("_break_invariant", kBreakInvariantDoc),
#endif
        {},  // end of the table
    };

    // There is a comparison slot but no hash slot, so CPython sets `__hash__` to None and these
    // mutable sets cannot be dict keys or set elements. The number slots take any operand, and the
    // zero entry ends the list.
    static inline PyType_Slot kSlots[] = {
        {Py_tp_new, slot_function<collection_new<Cls, Constructor>>()},
        {Py_tp_dealloc, slot_function<collection_dealloc<Cls>>()},
        {Py_tp_traverse, slot_function<collection_traverse<Cls>>()},
        {Py_tp_clear, slot_function<collection_gc_clear<Cls>>()},
        {Py_tp_doc, const_cast<char*>(Cls::kDoc)},
        {Py_tp_repr, slot_function<collection_repr<Cls>>()},
        {Py_tp_iter, slot_function<collection_iter<Cls>>()},
        {Py_tp_richcompare, slot_function<equality_richcompare<set_equal<Cls>>>()},
        {Py_tp_methods, kMethods},
        {Py_tp_getset, collection_getset<Cls>},
        {Py_sq_length, slot_function<collection_length<Cls>>()},
        {Py_sq_contains, slot_function<collection_contains<Cls>>()},
        {Py_nb_or, slot_function<binary_operator<Cls, StepKind::kAbsorb>>()},
        {Py_nb_and, slot_function<binary_operator<Cls, StepKind::kRetain>>()},
        {Py_nb_subtract, slot_function<binary_operator<Cls, StepKind::kDiscardAll>>()},
        {Py_nb_xor, slot_function<binary_operator<Cls, StepKind::kToggle>>()},
        {Py_nb_inplace_or, slot_function<inplace_operator<Cls, StepKind::kAbsorb>>()},
        {Py_nb_inplace_and, slot_function<inplace_operator<Cls, StepKind::kRetain>>()},
        {Py_nb_inplace_subtract, slot_function<inplace_operator<Cls, StepKind::kDiscardAll>>()},
        {Py_nb_inplace_xor, slot_function<inplace_operator<Cls, StepKind::kToggle>>()},
        {0, nullptr},
    };

    // Py_TPFLAGS_HAVE_GC obliges the type to supply the traverse slot above; elements may refer
    // back to their set, and such cycles can be found only through it. Py_TPFLAGS_BASETYPE is
    // absent, so Python code cannot subclass the type.
    static inline PyType_Spec kSpec = {
        .name = Cls::kQualifiedName,
        .basicsize = static_cast<int>(sizeof(Collection<Cls>)),
        .itemsize = 0,
        // Weak references as set allows them; the interpreter keeps their
        // list in front of the object, so the layout is unchanged.
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_WEAKREF,
        .slots = kSlots,
    };

    // Uses the same Constructor as the Py_tp_new slot, so both ways of calling the class share one
    // signature and one load step. It is not among kSlots, so creating the type from kSpec alone
    // does not install it.
    static constexpr vectorcallfunc kVectorcall = collection_vectorcall<Cls, Constructor>;
};

}  // namespace korvane::py
