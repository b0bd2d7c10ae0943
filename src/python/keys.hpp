#pragma once
// Python keys crossing the edge of a table: a key on its way in, and the
// KeyError that names a key that is not there.

#include <Python.h>

#include "key/python/key.hpp"
#include "python/ref.hpp"

namespace korvane::py {

// A key on its way into a table: holds one strong reference until the engine
// has taken it over (`handed_over`), and releases it otherwise, so that an
// engine call that throws (growth refused) leaks nothing.
class OwnedKey {
public:
    explicit OwnedKey(const StoredKey& key) noexcept : key_(key), reference_(OwnedRef::borrow(key.object())) {}

    const StoredKey& get() const noexcept { return key_; }
    void handed_over() noexcept { (void)reference_.release(); }

private:
    StoredKey key_;
    OwnedRef reference_;
};

// KeyError carrying `key` as its one argument. The key is wrapped in a tuple
// so that a tuple key (or None) is not unpacked into the exception's args.
inline void raise_key_error(PyObject* key) noexcept {
    OwnedRef args = OwnedRef::steal(PyTuple_Pack(1, key));
    if (args) PyErr_SetObject(PyExc_KeyError, args.get());
}

}  // namespace korvane::py
