#include "python/arguments.hpp"

#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::py {
namespace {

// Raises the TypeError of a binding failure. Keyword names are taken from the
// call's own objects so that a name without a UTF-8 form still prints.
void raise_binding_failure(const binding::Signature& signature, const binding::Failure& failure,
                           PyObject* const* keyword_names) {
    using Kind = binding::Failure::Kind;
    switch (failure.kind) {
        case Kind::kCollectorFailed: return;  // the collector has set its own error
        case Kind::kUnexpectedKeyword:
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", signature.full_name().c_str(),
                         keyword_names[failure.keyword]);
            return;
        case Kind::kMultipleValues:
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'", signature.full_name().c_str(),
                         keyword_names[failure.keyword]);
            return;
        default: PyErr_SetString(PyExc_TypeError, binding::message(signature, failure).c_str()); return;
    }
}

// Adds "while processing '<name>'" to the pending exception; a failure to add
// the note is dropped and the original exception stays as it was.
void add_processing_note(std::string_view name) {
    OwnedRef raised = OwnedRef::steal(PyErr_GetRaisedException());
    std::string note = "while processing '" + std::string(name) + "'";
    OwnedRef added = OwnedRef::steal(PyObject_CallMethod(raised.get(), "add_note", "s", note.c_str()));
    if (!added) PyErr_Clear();
    PyErr_SetRaisedException(raised.release());
}

// An int (or int subclass, so True is 1) directly, anything else through
// __index__; CPython's own OverflowError and TypeError otherwise.
std::optional<std::uint64_t> to_unsigned64(PyObject* object) {
    OwnedRef index;
    if (!PyLong_Check(object)) {
        index = OwnedRef::steal(PyNumber_Index(object));
        if (!index) return std::nullopt;
        object = index.get();
    }
    unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> to_unsigned32(PyObject* object) {
    std::optional<std::uint64_t> value = to_unsigned64(object);
    if (value && *value > std::numeric_limits<std::uint32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return value;
}

// Converts one bound argument; absent arguments keep their default.
bool convert(const binding::Parameter& parameter, PyObject* argument, std::optional<std::uint64_t>& number) {
    using binding::Conversion;
    if (!argument || parameter.conversion == Conversion::kObject) return true;
    if (parameter.conversion == Conversion::kOptionalUnsigned32 && argument == Py_None) return true;
    number = parameter.conversion == Conversion::kUnsigned64 ? to_unsigned64(argument) : to_unsigned32(argument);
    if (number) return true;
    add_processing_note(parameter.name);
    return false;
}

// Keyword names are str; a name without a UTF-8 form matches no parameter.
std::string_view keyword_text(PyObject* name) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) {
        PyErr_Clear();
        return {};
    }
    return {text, static_cast<std::size_t>(size)};
}

}  // namespace

struct ArgumentBinder {
    // Binds positionals `args[0 .. positional_count)` and the keywords whose
    // names and values are given side by side.
    static bool bind(const binding::Signature& signature, PyObject* const* args, std::size_t positional_count,
                     PyObject* const* keyword_names, PyObject* const* keyword_values, std::size_t keyword_count,
                     BoundArguments& out) {
        auto name_of = [&](std::size_t k) { return keyword_text(keyword_names[k]); };
        auto collect = [&](std::size_t k) {
            if (!out.extra_keywords_) {
                out.extra_keywords_ = OwnedRef::steal(PyDict_New());
                if (!out.extra_keywords_) return false;
            }
            return PyDict_SetItem(out.extra_keywords_.get(), keyword_names[k], keyword_values[k]) == 0;
        };
        binding::Sources sources;
        if (auto failure = binding::bind(signature, positional_count, keyword_count, name_of, collect, sources)) {
            raise_binding_failure(signature, *failure, keyword_names);
            return false;
        }
        if (signature.collects_positional && !collect_positional(signature, args, positional_count, out)) {
            return false;
        }
        for (std::size_t i = 0; i < signature.parameter_count(); ++i) {
            const binding::Source& source = sources[i];
            if (source.kind == binding::Source::Kind::kPositional) {
                out.objects_[i] = OwnedRef::borrow(args[source.index]);
            }
            if (source.kind == binding::Source::Kind::kKeyword) {
                out.objects_[i] = OwnedRef::borrow(keyword_values[source.index]);
            }
        }
        for (std::size_t i = 0; i < signature.parameter_count(); ++i) {
            if (!convert(signature.parameter(i), out.objects_[i].get(), out.numbers_[i])) return false;
        }
        return true;
    }

    // The positionals beyond the signature's own, always as a tuple.
    static bool collect_positional(const binding::Signature& signature, PyObject* const* args,
                                   std::size_t positional_count, BoundArguments& out) {
        const std::size_t slots = signature.positional.size();
        const std::size_t surplus = positional_count > slots ? positional_count - slots : 0;
        out.extra_positional_ = OwnedRef::steal(PyTuple_New(static_cast<Py_ssize_t>(surplus)));
        if (!out.extra_positional_) return false;
        for (std::size_t i = 0; i < surplus; ++i) {
            PyTuple_SET_ITEM(out.extra_positional_.get(), static_cast<Py_ssize_t>(i), Py_NewRef(args[slots + i]));
        }
        return true;
    }
};

bool bind_call(const binding::Signature& signature, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
               BoundArguments& out) {
    const auto positional_count = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    const std::size_t keyword_count = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    PyObject* const* keyword_names = kwnames ? PySequence_Fast_ITEMS(kwnames) : nullptr;
    return ArgumentBinder::bind(signature, args, positional_count, keyword_names, args + positional_count,
                                keyword_count, out);
}

bool bind_tuple_call(const binding::Signature& signature, PyObject* args, PyObject* kwargs, BoundArguments& out) {
    // Lay the call out as a vectorcall sees it: positionals, then keyword
    // values, with the keyword names beside them. The keyword dict is
    // somebody else's and Python code (a key's __hash__ while surplus
    // keywords are collected, an __index__ during conversion) may empty it,
    // so every name and value is held by a reference of our own until
    // binding is over; the bound arguments then hold their own.
    const Py_ssize_t positional_count = args ? PyTuple_GET_SIZE(args) : 0;
    std::vector<PyObject*> values;
    std::vector<PyObject*> names;
    std::vector<OwnedRef> held;
    if (kwargs) {
        // An exception must not leave the critical section by a jump.
        bool out_of_memory = false;
        Py_BEGIN_CRITICAL_SECTION(kwargs);
        try {
            const auto keyword_count = static_cast<std::size_t>(PyDict_GET_SIZE(kwargs));
            names.reserve(keyword_count);
            values.reserve(static_cast<std::size_t>(positional_count) + keyword_count);
            held.reserve(2 * keyword_count);
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            Py_ssize_t position = 0;
            while (PyDict_Next(kwargs, &position, &key, &value)) {
                held.push_back(OwnedRef::borrow(key));
                held.push_back(OwnedRef::borrow(value));
                names.push_back(key);
                values.push_back(value);
            }
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        Py_END_CRITICAL_SECTION();
        if (out_of_memory) throw std::bad_alloc();
    }
    // The positionals first: the keyword values were appended above.
    values.insert(values.begin(), static_cast<std::size_t>(positional_count), nullptr);
    for (Py_ssize_t i = 0; i < positional_count; ++i) values[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    return ArgumentBinder::bind(signature, values.data(), static_cast<std::size_t>(positional_count), names.data(),
                                values.data() + positional_count, names.size(), out);
}

}  // namespace korvane::py
