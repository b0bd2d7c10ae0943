/*
 * Turns the C++ exception in flight into a pending Python exception and holds the class used for
 * broken invariants. That class is created under a mutex and published through an atomic pointer,
 * which readers load without locking. The converter rethrows to learn the exception's type, then
 * either sets a MemoryError, leaves the pending error alone or goes through the internal-failure
 * path.
 */
#include "python/boundary.hpp"

#include <pythread.h>

#include <atomic>
#include <exception>

#include "key/python/key.hpp"
#include "map/sizing.hpp"

namespace korvane::py {
namespace {

std::atomic<PyObject*> failure_class{nullptr};
PyMutex failure_class_lock{};

constexpr const char* kFailureDoc =
    "A broken internal invariant of korvane. Derived from BaseException so that\n"
    "handlers for Exception do not hide it; its argument is the failure message.";

}  // namespace

bool ensure_internal_failure_class() noexcept {
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // class.
    if (failure_class.load(std::memory_order_acquire)) return true;
    PyMutex_Lock(&failure_class_lock);
    bool ok = true;
    // Checked again because another thread may have created the class while this one waited;
    // relaxed is enough, as the mutex already orders the two.
    if (!failure_class.load(std::memory_order_relaxed)) {
        PyObject* created =
            PyErr_NewExceptionWithDoc("korvane.InternalFailure", kFailureDoc, PyExc_BaseException, nullptr);
        if (created) {
            // The new reference is never dropped, so the borrowed pointer handed out by the getter
            // stays valid.
            failure_class.store(created, std::memory_order_release);
        } else {
            // The pointer stays null, so a later call tries again.
            ok = false;
        }
    }
    PyMutex_Unlock(&failure_class_lock);
    return ok;
}

PyObject* internal_failure_class() noexcept { return failure_class.load(std::memory_order_acquire); }

void raise_internal_failure(const InvariantFailure& failure) noexcept {
    const std::source_location& where = failure.where();
    PySys_FormatStderr("korvane: internal failure on thread %lu (native id %lu) at %s:%u in %s: %s\n",
                       PyThread_get_thread_ident(), PyThread_get_thread_native_id(), where.file_name(),
                       static_cast<unsigned>(where.line()), where.function_name(), failure.message().c_str());
    PyObject* type = internal_failure_class();
    // The class exists before any collection does; should it not, the message
    // must still reach the caller.
    PyErr_SetString(type ? type : PyExc_SystemError, failure.message().c_str());
}

void raise_current_exception() noexcept {
    try {
        // Handlers are tried in order, so std::bad_alloc must precede its base std::exception, or
        // running out of memory would be reported as an internal failure.
        throw;
    } catch (const ComparisonRaised&) {
        // __eq__ raised; its exception is still set and is the answer.
    } catch (const InvariantFailure& failure) {
        raise_internal_failure(failure);
    } catch (const ConstructionFailure& failure) {
        raise_internal_failure(InvariantFailure(failure.what()));
    } catch (const CapacityOverflow& overflow) {
        PyErr_SetString(PyExc_MemoryError, overflow.what());
    } catch (const StorageRefused& refused) {
        PyErr_SetString(PyExc_MemoryError, refused.what());
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "memory allocation failed");
    } catch (const std::exception& other) {
        raise_internal_failure(InvariantFailure(other.what()));
    } catch (...) {
        raise_internal_failure(InvariantFailure("unknown C++ exception"));
    }
}

}  // namespace korvane::py
