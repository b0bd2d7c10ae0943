#pragma once
// Binding the arguments of a Python call to a Signature (plain/binding.hpp) and
// converting the typed parameters.
//
// Methods use the fast calling convention (METH_FASTCALL | METH_KEYWORDS,
// constructors vectorcall): arguments arrive as an array plus a tuple of
// keyword names, and nothing is packed into tuples or dicts unless the
// signature collects surplus arguments. Binding runs before a method looks at
// its collection, so a bad call never borrows or changes anything.
//
//     static constexpr binding::Parameter kParams[] = {{"key"}, {"default"}};
//     static constexpr std::size_t kKey = 0;
//     static constexpr binding::Signature kGet{
//         .class_name = Cls::kName,
//         .method_name = "get",
//         .positional = kParams,
//         .required_positional = 1};
//     BoundArguments args;
//     if (!bind_call(kGet, argv, nargsf, kwnames, args)) return nullptr;
//     PyObject* key = args.object(kKey);
//
// Conversion failures carry the note "while processing '<name>'".

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>

#include "python/plain/binding.hpp"
#include "python/ref.hpp"

namespace korvane::py {

class BoundArguments {
public:
    // The argument; nullptr when it was not passed. Bound arguments hold a
    // strong reference for as long as this object lives, so Python code run
    // by a conversion (an __index__) or by the method itself cannot free them
    // under it, whatever it does to the call's own containers.
    PyObject* object(std::size_t index) const noexcept { return objects_[index].get(); }
    // The same, with an explicit None also meaning "absent".
    PyObject* optional_object(std::size_t index) const noexcept {
        PyObject* object = objects_[index].get();
        return object == Py_None ? nullptr : object;
    }
    // kUnsigned64 parameters; 0 when not passed.
    std::uint64_t unsigned64(std::size_t index) const noexcept { return numbers_[index].value_or(0); }
    // kOptionalUnsigned32 parameters; empty when not passed or None.
    std::optional<std::uint32_t> optional_unsigned32(std::size_t index) const noexcept {
        if (!numbers_[index]) return std::nullopt;
        return static_cast<std::uint32_t>(*numbers_[index]);
    }
    // The surplus positionals as a tuple (signatures that collect them).
    PyObject* extra_positional() const noexcept { return extra_positional_.get(); }
    // The surplus keywords as a dict, or nullptr when there were none.
    PyObject* extra_keywords() const noexcept { return extra_keywords_.get(); }

private:
    friend struct ArgumentBinder;

    std::array<OwnedRef, binding::kMaxParameters> objects_{};
    std::array<std::optional<std::uint64_t>, binding::kMaxParameters> numbers_{};
    OwnedRef extra_positional_;
    OwnedRef extra_keywords_;
};

// Binds a vectorcall-style call. False with the Python error set.
bool bind_call(const binding::Signature& signature, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
               BoundArguments& out);

// Binds a classic call (an argument tuple and a keyword dict, either may be
// null), as tp_new receives when a class is called without vectorcall.
bool bind_tuple_call(const binding::Signature& signature, PyObject* args, PyObject* kwargs, BoundArguments& out);

// The arguments of a method whose N parameters are plain objects (no
// conversion, nothing collected): get, pop, setdefault, add, discard and
// remove. A call without keywords whose positionals number from the
// signature's required ones to N is read straight from the argument array;
// every other call goes through bind_call, whose checks and error texts
// apply unchanged.
template <std::size_t N>
class ObjectArguments {
public:
    bool bind(const binding::Signature& signature, PyObject* const* argv, std::size_t nargsf, PyObject* kwnames) {
        const std::size_t count = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
        if (kwnames == nullptr && count >= signature.required_positional && count <= N) {
            for (std::size_t i = 0; i < count; ++i) objects_[i] = argv[i];
            return true;
        }
        BoundArguments& bound = bound_.emplace();
        if (!bind_call(signature, argv, nargsf, kwnames, bound)) return false;
        for (std::size_t i = 0; i < N; ++i) objects_[i] = bound.object(i);
        return true;
    }

    // The argument, borrowed from the call; nullptr when it was not passed.
    PyObject* object(std::size_t index) const noexcept { return objects_[index]; }
    // The same, with an explicit None also meaning "absent".
    PyObject* optional_object(std::size_t index) const noexcept {
        return objects_[index] == Py_None ? nullptr : objects_[index];
    }

private:
    std::array<PyObject*, N> objects_{};
    std::optional<BoundArguments> bound_;  // kept for what the binder holds
};

}  // namespace korvane::py
