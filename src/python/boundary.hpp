#pragma once
// The edge between C++ and Python.
//
// Inside the module, failures that are not Python errors travel as C++
// exceptions: InvariantFailure (a broken assumption, fixed message),
// ConstructionFailure (a table that cannot be built), CapacityOverflow (a
// size no table can have) and std::bad_alloc.
// None of them may cross into CPython, so every function that CPython calls
// (slot, method, getter, module step) runs its body through `boundary`, which
// turns them into Python exceptions:
//
//     InvariantFailure      a short diagnostic on stderr (thread, source
//                           location, message), then the internal-failure
//                           exception with the message as its one argument
//     ConstructionFailure   the internal-failure exception with its text
//                           (construction paths that want another prefix or
//                           another exception convert it themselves)
//     CapacityOverflow      MemoryError with its text, nothing on stderr: the
//                           size was asked for, nothing is broken
//     StorageRefused        MemoryError with its text (the bytes a table
//                           asked for)
//     std::bad_alloc        MemoryError "memory allocation failed"
//     ComparisonRaised      nothing: the exception __eq__ raised is set
//                           already and propagates as it is
//
// Python errors need no translation: the body sets them and returns the
// error value of its slot (nullptr or -1), which `boundary` also returns after
// a C++ exception. Borrow guards and OwnedRefs unwind before the conversion,
// so a failing call has released everything it held.

#include <Python.h>

#include <new>
#include <type_traits>

#include "common/failure.hpp"

namespace korvane::py {

// Creates the internal-failure exception class once per process; false with
// a Python error set when that fails. Module execution calls it first.
bool ensure_internal_failure_class() noexcept;

// The class itself: derived directly from BaseException, so `except
// Exception` does not swallow a broken invariant. Not a module attribute.
PyObject* internal_failure_class() noexcept;

// Writes the diagnostic and raises the internal-failure exception.
void raise_internal_failure(const InvariantFailure& failure) noexcept;

// Converts any C++ exception that is in flight; call only from a catch block.
void raise_current_exception() noexcept;

template <class Result>
constexpr Result error_result() noexcept {
    if constexpr (std::is_pointer_v<Result>) {
        return nullptr;
    } else {
        static_assert(std::is_signed_v<Result>, "slots report errors as nullptr or -1");
        return Result{-1};
    }
}

template <class Body>
auto boundary(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        raise_current_exception();
    }
    return error_result<decltype(body())>();
}

}  // namespace korvane::py
