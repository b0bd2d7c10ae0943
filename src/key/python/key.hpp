#pragma once
// Python keys as the engines store them.
//
// Every occupied slot remembers its key in a 16-byte StoredKey:
//
//     struct StoredKey {
//         TaggedKey key;      // PyObject* | KeyKind   (bits 2..63 | bits 0..1)
//         int64_t   hash;     // PyObject_Hash(key), exactly as returned
//     };
//
// The kind in the two low bits records whether the object is exactly a str
// or exactly an int, so that key equality can compare those without calling
// __eq__. CPython objects are at least 8-byte aligned, which leaves the low
// bits free. The hash is stored unmixed: each table mixes it with its own
// seed whenever it needs a position, so entries move between tables (copies,
// rebuilds) without asking Python for a hash again.
//
// Ownership: a StoredKey inside a table owns one strong reference to its
// object; a probe key built for a lookup owns nothing.

#include <Python.h>

#include <cstdint>
#include <exception>
#include <optional>

#include "common/failure.hpp"
#include "key/policy.hpp"

namespace korvane::py {

static_assert(sizeof(Py_hash_t) == sizeof(std::int64_t), "stored hashes are Python hashes, 64 bits wide");

// Decided by the object's exact type: subclasses of str and int are kOther,
// because their __eq__ may say something else than the built-in one.
enum class KeyKind : std::uint8_t {
    kOther = 0,
    kStr = 1,
    kInt = 2,
};

class TaggedKey {
public:
    static constexpr std::uint64_t kKindMask = 0b11;

    // Throws InvariantFailure for an object whose address has either low bit
    // set, which would corrupt the kind.
    static TaggedKey of(PyObject* object) {
        auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
        if (address & kKindMask) fail("PyObject* low bits must be zero for tag packing");
        return TaggedKey(address | static_cast<std::uint64_t>(kind_of(object)));
    }

    PyObject* object() const noexcept { return reinterpret_cast<PyObject*>(word_ & ~kKindMask); }
    KeyKind kind() const noexcept { return static_cast<KeyKind>(word_ & kKindMask); }
    std::uint64_t word() const noexcept { return word_; }

    // True when both name the same object, whatever their kinds say.
    friend bool same_object(TaggedKey a, TaggedKey b) noexcept { return ((a.word_ ^ b.word_) & ~kKindMask) == 0; }

private:
    explicit TaggedKey(std::uint64_t word) noexcept : word_(word) {}
    static KeyKind kind_of(PyObject* object) noexcept {
        if (Py_IS_TYPE(object, &PyUnicode_Type)) return KeyKind::kStr;
        if (Py_IS_TYPE(object, &PyLong_Type)) return KeyKind::kInt;
        return KeyKind::kOther;
    }
    std::uint64_t word_;
};

struct StoredKey {
    TaggedKey key;
    std::int64_t hash;

    PyObject* object() const noexcept { return key.object(); }
};

static_assert(sizeof(TaggedKey) == 8 && sizeof(StoredKey) == 16,
              "a set slot is exactly one key record, a map slot a key record and a value pointer");

// Hashes `object` with PyObject_Hash and tags it into `key`; no reference is
// taken. False, with the hashing error set and `key` as it was, when the
// object is unhashable or its __hash__ raises. Exact str and int keys are
// hashed by the type's own C function, which runs no Python code. Bulk
// loads hash into the item they keep: a key returned as an optional by a
// call comes back through memory, and copying it into the item right away
// read the stores before they had landed (a stall on every item).
inline bool hash_key_into(PyObject* object, std::optional<StoredKey>& key) {
    PyTypeObject* type = Py_TYPE(object);
    Py_hash_t hash = (type == &PyUnicode_Type || type == &PyLong_Type) ? type->tp_hash(object) : PyObject_Hash(object);
    if (hash == -1 && PyErr_Occurred()) return false;
    key.emplace(StoredKey{TaggedKey::of(object), static_cast<std::int64_t>(hash)});
    return true;
}

// The same as a result: empty on failure. Inline: every lookup starts here.
inline std::optional<StoredKey> hash_key(PyObject* object) {
    std::optional<StoredKey> key;
    (void)hash_key_into(object, key);
    return key;
}

// Thrown when __eq__, or the truth test of its result, raised: the Python
// exception is set, and whatever asked for the comparison (a lookup,
// insertion or removal inside an engine, a comparison of values) stops where
// it is. The engines compare before they change anything, so a table is as
// it was; `boundary` lets the set exception through unchanged.
class ComparisonRaised : public std::exception {
public:
    const char* what() const noexcept override { return "key comparison raised"; }
};

// keys_equal for two distinct objects of equal stored hashes.
bool distinct_keys_equal(const StoredKey& a, const StoredKey& b);

// The one key comparison of both engines: stored hashes, identity, exact
// ints and strs by value, then __eq__ with the stored key on the left.
// Throws ComparisonRaised when __eq__ raised. The first two tests decide
// nearly every comparison a lookup makes, so they are inline.
inline bool keys_equal(const StoredKey& a, const StoredKey& b) {
    if (a.hash != b.hash) return false;
    if (same_object(a.key, b.key)) return true;
    return distinct_keys_equal(a, b);
}

// While one of these lives on a thread, keys_equal on that thread decides
// every pair that would need __eq__ by identity alone. A consistency check
// looks every stored key up again; it must run no code of the keys, which
// callers would see (and which may raise), and the key it looks for is
// always the very object stored. Exact ints and strs are still compared by
// value, so equal ones stored twice are still found out.
class IdentityComparisons {
public:
    IdentityComparisons() noexcept;
    ~IdentityComparisons();
    IdentityComparisons(const IdentityComparisons&) = delete;
    IdentityComparisons& operator=(const IdentityComparisons&) = delete;

private:
    bool outer_;
};

// Drops the table's reference to a key, attaching the calling thread to the
// interpreter first when it is not attached.
void release_key(const StoredKey& key) noexcept;

struct PyKeyPolicy {
    using Key = StoredKey;
    using Value = PyObject*;

    static std::int64_t stored_hash(const Key& key) noexcept { return key.hash; }
    static bool keys_equal(const Key& a, const Key& b) { return py::keys_equal(a, b); }
    static void release_key(Key& key) noexcept { py::release_key(key); }
    // Values are only ever released by operations that run on an attached
    // thread, so no attach is needed.
    static void release_value(Value& value) noexcept { Py_DECREF(value); }
    // Taking or dropping a reference writes the object's count, and slot
    // order scatters the objects over memory: walks that do it for every
    // entry (a table released whole, copies, iteration) ask for them a few
    // entries ahead.
    template <class Entry>
    static void prefetch_objects(const Entry& entry) noexcept {
        __builtin_prefetch(entry.key.object(), 1);
        if constexpr (requires { entry.value; }) __builtin_prefetch(entry.value, 1);
    }
};

static_assert(KeyPolicy<PyKeyPolicy>);

}  // namespace korvane::py
