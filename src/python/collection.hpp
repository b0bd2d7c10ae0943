#pragma once
// The collection object: what the four classes' instances are made of, and
// how their changes are counted.
//
// Layout of one collection object:
//
//     struct Collection<Cls> {
//         PyObject_HEAD
//         StripedBorrowFlag borrow; // the owner's word, stripes once shared (plain/borrow_flag.hpp)
//         uint64_t   mutations;    // the mutation counter, advanced by bump()
//         Cls::Table table;        // ElasticTable or FunnelTable, map or set
//     };
//
// The header part (borrow flag and counter) has the same layout in all four
// classes, so iterators and views can check a collection without knowing its
// engine.

#include <Python.h>

#include <cstdint>
#include <exception>
#include <optional>

#include "common/checking.hpp"
#include "key/python/key.hpp"
#include "python/borrow.hpp"

namespace korvane::py {

struct CollectionHeader {
    PyObject_HEAD
    StripedBorrowFlag borrow;
    // Changed only under the exclusive borrow and read under a shared one, so
    // the borrow flag's acquire/release ordering is all it needs.
    std::uint64_t mutations;
};

template <class Cls>
struct Collection : CollectionHeader {
    typename Cls::Table table;
};

inline CollectionHeader& header_of(PyObject* object) noexcept { return *reinterpret_cast<CollectionHeader*>(object); }

template <class Cls>
Collection<Cls>& as_collection(PyObject* object) noexcept {
    return *reinterpret_cast<Collection<Cls>*>(object);
}

// The prologue of the slots and methods that take no key: the collection
// borrowed (Borrow is SharedBorrow to read, ExclusiveBorrow to change) for
// as long as this lives. Test it right after construction: false means the
// borrow was refused, with the Python error set.
//
//     Borrowed<Cls, SharedBorrow> map(self);
//     if (!map) return nullptr;
//     return PyLong_FromUnsignedLongLong(map.table().size());
template <class Cls, template <class> class Borrow>
class [[nodiscard]] Borrowed {
public:
    explicit Borrowed(PyObject* self) noexcept : collection_(as_collection<Cls>(self)), borrow_(collection_.borrow) {}
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;

    explicit operator bool() const noexcept { return static_cast<bool>(borrow_); }

    Collection<Cls>& collection() noexcept { return collection_; }
    typename Cls::Table& table() noexcept { return collection_.table; }

private:
    Collection<Cls>& collection_;
    Borrow<StripedBorrowFlag> borrow_;
};

// The prologue of the slots and methods that take one key: the collection
// borrowed (Borrow is SharedBorrow to read, ExclusiveBorrow to change), then
// the key hashed, in that order, so that hashing runs under the borrow.
// Test it right after construction: false means the borrow was refused or
// the key could not be hashed, with the Python error set. The borrow is held
// while this lives.
//
//     KeyedBorrow<Cls, SharedBorrow> access(self, key);
//     if (!access) return nullptr;
//     auto* entry = access.table().find(access.key());
template <class Cls, template <class> class Borrow>
class [[nodiscard]] KeyedBorrow {
public:
    // The key is built in place, in member order after the borrow: assigning
    // the hash result in the body instead made lookups 10 to 25% slower in
    // a timing loop over in, [], get, add and discard.
    KeyedBorrow(PyObject* self, PyObject* key)
        : collection_(as_collection<Cls>(self)),
          borrow_(collection_.borrow),
          key_(borrow_ ? hash_key(key) : std::nullopt) {}
    KeyedBorrow(const KeyedBorrow&) = delete;
    KeyedBorrow& operator=(const KeyedBorrow&) = delete;

    explicit operator bool() const noexcept { return key_.has_value(); }

    Collection<Cls>& collection() noexcept { return collection_; }
    typename Cls::Table& table() noexcept { return collection_.table; }
    const StoredKey& key() const noexcept { return *key_; }

private:
    Collection<Cls>& collection_;
    Borrow<StripedBorrowFlag> borrow_;
    std::optional<StoredKey> key_;
};

// Same-class operand test: type identity first, then the subtype check (the
// classes cannot be subclassed, so the second is a formality).
template <class Cls>
bool is_instance(PyObject* object) noexcept {
    return Py_IS_TYPE(object, Cls::type) || PyType_IsSubtype(Py_TYPE(object), Cls::type);
}

// The mutation counter's only increment, wrapping at 2^64. Every successful
// change passes here, so a checked build checks the table here too
// (common/checking.hpp); a failed check throws InvariantFailure.
template <class Cls>
void bump(Collection<Cls>& collection) {
    ++collection.mutations;
    if constexpr (kConsistencyChecks > 0) {
        if (check_due(collection.table.slot_count(), collection.mutations)) {
            IdentityComparisons no_key_code;
            check_after_change(collection.table);
        }
    }
}

// Watches an in-place bulk operation (update, |=, the set updates) and bumps
// the counter once, when the watch ends, if the table changed: its length or
// slot count moved, or the operation said it stored something (a replaced
// value changes neither). That holds for an operation that fails half-way
// too: what it stored before its source raised stays, and a live iterator
// must not walk on over it. Declare it after the exclusive borrow, so that
// it bumps under the borrow, on every path.
template <class Cls>
class ChangeWatch {
public:
    explicit ChangeWatch(Collection<Cls>& collection) noexcept
        : collection_(collection), size_(collection.table.size()), slots_(collection.table.slot_count()) {}
    // May throw what a checked build's consistency check throws; while
    // another exception unwinds through it, the change is only counted, since
    // a second exception would end the process.
    ~ChangeWatch() noexcept(false) {
        const auto& table = collection_.table;
        if (!stored_ && table.size() == size_ && table.slot_count() == slots_) return;
        if (std::uncaught_exceptions() > unwinding_) {
            ++collection_.mutations;
        } else {
            bump(collection_);
        }
    }
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    void stored() noexcept { stored_ = true; }

private:
    Collection<Cls>& collection_;
    std::uint64_t size_;
    std::uint64_t slots_;
    int unwinding_ = std::uncaught_exceptions();
    bool stored_ = false;
};

}  // namespace korvane::py
