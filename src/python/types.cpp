/*
 * One static mutex, held for a lock object's lifetime, makes the unsynchronised check-then-create
 * on shared type pointers run one thread at a time.
 */
#include "python/types.hpp"

namespace korvane::py {
namespace {

PyMutex type_creation{};

}  // namespace

TypeCreationLock::TypeCreationLock() noexcept { PyMutex_Lock(&type_creation); }
TypeCreationLock::~TypeCreationLock() { PyMutex_Unlock(&type_creation); }

bool ensure_type(PyTypeObject*& type, PyType_Spec& spec) {
    if (type) return true;
    // A failure stores null, so a later call tries again.
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return type != nullptr;
}

}  // namespace korvane::py
