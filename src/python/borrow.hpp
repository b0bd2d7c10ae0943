#pragma once
// The borrow guards: how the slots and methods take a collection's or an
// iterator's borrow flag, and the Python errors of a refusal. The flags and
// their protocol (biased ownership, the shared stripes, fork) are in
// python/plain/borrow_flag.hpp.
//
// Nobody waits: a borrow that cannot be taken at once fails with
// RuntimeError, "Already mutably borrowed" for a reader that meets a writer
// and "Already borrowed" for a writer that meets anyone. (Two that meet at
// the same instant may both back out; each raises its error.) Python code
// that runs while a borrow is held (hashing, __eq__, finalisers) therefore
// meets the same errors when it comes back to the collection. The first
// borrow of a collection by a second thread may also fail with MemoryError,
// when the reader stripes it then needs cannot be allocated.
//
// The guards release exactly what they took on every path; there is no other
// way to take a borrow.

#include <Python.h>

#include "python/plain/borrow_flag.hpp"

namespace korvane::py {

inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";

// Sets the Python error of a refused borrow; `busy` is the text when another
// borrow was in the way.
inline void raise_refusal(BorrowTicket ticket, const char* busy) noexcept {
    switch (ticket.refusal()) {
        case BorrowTicket::Refusal::kBusy: PyErr_SetString(PyExc_RuntimeError, busy); return;
        case BorrowTicket::Refusal::kNoMemory:
            PyErr_SetString(PyExc_MemoryError, "no memory for the reader stripes a second thread needs");
            return;
        case BorrowTicket::Refusal::kNoFence:
            PyErr_SetString(PyExc_RuntimeError, "the kernel refused the memory barrier a second thread needs");
            return;
    }
}

// A shared borrow for the guard's lifetime. Test it right after construction:
// false means refused, with the Python error set.
template <class Flag>
class [[nodiscard]] SharedBorrow {
public:
    explicit SharedBorrow(Flag& flag) noexcept : ticket_(flag.try_share()) {
        if (!ticket_) [[unlikely]]
            raise_refusal(ticket_, kAlreadyMutablyBorrowed);
    }
    ~SharedBorrow() {
        if (ticket_) ticket_.release();
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

    explicit operator bool() const noexcept { return static_cast<bool>(ticket_); }

private:
    BorrowTicket ticket_;
};

// The exclusive borrow for the guard's lifetime; same usage as SharedBorrow.
template <class Flag>
class [[nodiscard]] ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(Flag& flag) noexcept : ticket_(flag.try_exclusive()) {
        if (!ticket_) [[unlikely]]
            raise_refusal(ticket_, kAlreadyBorrowed);
    }
    ~ExclusiveBorrow() {
        if (ticket_) ticket_.release();
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

    explicit operator bool() const noexcept { return static_cast<bool>(ticket_); }

private:
    BorrowTicket ticket_;
};

}  // namespace korvane::py
