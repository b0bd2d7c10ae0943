#pragma once
// Owned and borrowed object references as different types.
//
// OwnedRef holds one strong reference and releases it when it goes out of
// scope, so an early return can neither leak nor release twice. BorrowedRef
// is a plain pointer that says "someone else keeps this alive"; turning one
// into an OwnedRef takes a new reference (`OwnedRef::borrow`) while a
// function that returns a new reference is adopted with `OwnedRef::steal`.

#include <Python.h>

#include <utility>

namespace korvane::py {

class BorrowedRef {
public:
    constexpr BorrowedRef() noexcept = default;
    constexpr BorrowedRef(PyObject* object) noexcept : object_(object) {}

    constexpr PyObject* get() const noexcept { return object_; }
    constexpr explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

class OwnedRef {
public:
    constexpr OwnedRef() noexcept = default;

    // Adopts a reference the caller owns (a new reference returned by the
    // C API, possibly null after an error).
    static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
    // Takes a new reference to an object that somebody else keeps alive.
    static OwnedRef borrow(BorrowedRef object) noexcept { return OwnedRef(Py_XNewRef(object.get())); }

    OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        OwnedRef(std::move(other)).swap(*this);
        return *this;
    }
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    BorrowedRef borrowed() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller (for example as a return value).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

    void swap(OwnedRef& other) noexcept { std::swap(object_, other.object_); }

private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace korvane::py
