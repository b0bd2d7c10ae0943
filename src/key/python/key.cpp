#include "key/python/key.hpp"

#include <cstring>

#include "common/failure.hpp"

namespace korvane::py {
namespace {

// Attaches the calling thread to the interpreter for the lifetime of the
// guard when it is not attached already; otherwise costs one thread-state
// read. Engines call key equality and release from anywhere, including from
// code that detached itself.
class AttachedThread {
public:
    AttachedThread() noexcept : attached_here_(PyThreadState_GetUnchecked() == nullptr) {
        if (attached_here_) state_ = PyGILState_Ensure();
    }
    ~AttachedThread() {
        if (attached_here_) PyGILState_Release(state_);
    }
    AttachedThread(const AttachedThread&) = delete;
    AttachedThread& operator=(const AttachedThread&) = delete;

private:
    bool attached_here_;
    PyGILState_STATE state_{};
};

enum class Verdict { kEqual, kDifferent, kUndecided };

// Exact ints: compared by value when both are compact (one digit at most);
// ints are normalised, so a compact one never equals one that is not. Two
// wider ones go to int's own comparison, which for two exact ints is pure,
// cannot fail and answers True or False: where keys share a hash they are
// mostly wide (multiples of the hash modulus), and converting each to a
// 64-bit value first, as this did, cost more than the comparison itself.
// Nothing here reads or sets the error state: a caller may compare with an
// exception pending (a failed bulk load's, while the check after it runs),
// and that exception must reach Python untouched.
Verdict compare_exact_ints(PyObject* a, PyObject* b) noexcept {
    auto* left = reinterpret_cast<PyLongObject*>(a);
    auto* right = reinterpret_cast<PyLongObject*>(b);
    const bool compact = PyUnstable_Long_IsCompact(left);
    if (compact != static_cast<bool>(PyUnstable_Long_IsCompact(right))) return Verdict::kDifferent;
    if (compact)
        return PyUnstable_Long_CompactValue(left) == PyUnstable_Long_CompactValue(right) ? Verdict::kEqual
                                                                                         : Verdict::kDifferent;
    PyObject* result = PyLong_Type.tp_richcompare(a, b, Py_EQ);
    const bool equal = result == Py_True;
    Py_XDECREF(result);
    return equal ? Verdict::kEqual : Verdict::kDifferent;
}

// Exact strs: compared in their own representation, as CPython's own
// unicode_eq does: same length, same kind, same code units. Equal strings
// always share their kind (the narrowest that holds every character), and no
// UTF-8 copy is made, which CPython would keep attached to both strings.
Verdict compare_exact_strs(PyObject* a, PyObject* b) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b)) return Verdict::kDifferent;
    const int kind = PyUnicode_KIND(a);
    if (kind != static_cast<int>(PyUnicode_KIND(b))) return Verdict::kDifferent;
    const auto bytes = static_cast<std::size_t>(length) * static_cast<std::size_t>(kind);
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), bytes) == 0 ? Verdict::kEqual : Verdict::kDifferent;
}

// __eq__ with the stored key on the left; an exception from it or from the
// truth test of its result stays set and ends the comparison.
bool rich_equal(PyObject* a, PyObject* b) {
    PyObject* result = PyObject_RichCompare(a, b, Py_EQ);
    int truth = result ? PyObject_IsTrue(result) : -1;
    Py_XDECREF(result);
    if (truth < 0) throw ComparisonRaised();
    return truth == 1;
}

}  // namespace

namespace {
thread_local bool identity_only = false;
}  // namespace

IdentityComparisons::IdentityComparisons() noexcept : outer_(identity_only) { identity_only = true; }
IdentityComparisons::~IdentityComparisons() { identity_only = outer_; }

bool distinct_keys_equal(const StoredKey& a, const StoredKey& b) {
    AttachedThread attached;
    PyObject* left = a.object();
    PyObject* right = b.object();
    Verdict verdict = Verdict::kUndecided;
    if (a.key.kind() == KeyKind::kInt && b.key.kind() == KeyKind::kInt) {
        verdict = compare_exact_ints(left, right);
    } else if (a.key.kind() == KeyKind::kStr && b.key.kind() == KeyKind::kStr) {
        verdict = compare_exact_strs(left, right);
    }
    if (verdict != Verdict::kUndecided) return verdict == Verdict::kEqual;
    if (identity_only) return false;
    return rich_equal(left, right);
}

void release_key(const StoredKey& key) noexcept {
    AttachedThread attached;
    Py_DECREF(key.object());
}

}  // namespace korvane::py
