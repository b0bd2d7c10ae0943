#pragma once
// The owner of a strong object reference.
//
// OwnedRef holds one strong reference and releases it when it goes out of
// scope, so an early return can neither leak nor release twice. A function
// that returns a new reference is adopted with `OwnedRef::steal`; an object
// somebody else keeps alive (a borrowed reference, a plain PyObject*) gets a
// reference of its own with `OwnedRef::borrow`. Object fields that own what
// they point to (a view's map, an iterator's collection) are OwnedRefs too.

#include <Python.h>

#include <utility>

namespace korvane::py {

class OwnedRef {
public:
    constexpr OwnedRef() noexcept = default;

    // Adopts a reference the caller owns (a new reference returned by the
    // C API, possibly null after an error).
    static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
    // Takes a new reference to an object that somebody else keeps alive.
    static OwnedRef borrow(PyObject* object) noexcept { return OwnedRef(Py_XNewRef(object)); }

    OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        OwnedRef(std::move(other)).swap(*this);
        return *this;
    }
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller (for example as a return value).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

    void swap(OwnedRef& other) noexcept { std::swap(object_, other.object_); }

    // Drops the reference, this handle emptied first (as Py_CLEAR does), so
    // that a finaliser run by the release finds nothing here to use again.
    void reset() noexcept { OwnedRef().swap(*this); }

private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// Runs `release`, which drops references and so may run finalisers, with
// the exception pending in the caller set aside, and sets it again after:
// the finalisers neither see it nor clear it. For deallocators.
template <class Release>
void keeping_pending_exception(Release&& release) noexcept {
    OwnedRef pending = OwnedRef::steal(PyErr_GetRaisedException());
    release();
    PyErr_SetRaisedException(pending.release());
}

// True when the calling thread holds every reference to `object`: no other
// thread can reach it until this one hands a reference over. (A reference
// count of one is not enough in a free-threaded build, where another
// thread's references are counted apart.)
inline bool held_only_by_this_thread(PyObject* object) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    return PyUnstable_Object_IsUniquelyReferenced(object);
#elif defined(Py_GIL_DISABLED)
    return _Py_IsOwnedByCurrentThread(object) && _Py_atomic_load_uint32_relaxed(&object->ob_ref_local) == 1 &&
           _Py_atomic_load_ssize_relaxed(&object->ob_ref_shared) == 0;
#else
    return Py_REFCNT(object) == 1;
#endif
}

}  // namespace korvane::py
