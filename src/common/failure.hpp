#pragma once
// Internal invariant failures, and the one failure that is not one.
//
// An engine that finds one of its own assumptions broken throws
// InvariantFailure with a fixed message. Nothing inside the engines catches
// it: it unwinds to the boundary of the Python-callable function, which writes
// a short diagnostic and raises the internal-failure exception. Every engine
// operation checks what it needs before it changes anything, so the table is
// still valid when the exception leaves it.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace korvane {

class InvariantFailure : public std::exception {
public:
    explicit InvariantFailure(std::string message, std::source_location where = std::source_location::current())
        : message_(std::move(message)), where_(where) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

[[noreturn]] inline void fail(std::string_view message, std::source_location where = std::source_location::current()) {
    throw InvariantFailure(std::string(message), where);
}

// A size that cannot be had: a capacity, byte size or growth target beyond
// the largest table an engine can lay out. Nothing is broken; the request
// came from the caller (a capacity, a reserve that leaves no room, growth
// past the largest table), so the boundary reports it as MemoryError, not as
// an internal failure. The table that was asked is unchanged.
class CapacityOverflow : public std::exception {
public:
    explicit CapacityOverflow(std::string message = "capacity overflow") : message_(std::move(message)) {}

    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The allocator refused a table's storage block. A bad_alloc, so everything
// that treats refused memory alike still does; it also says how much was
// asked for. The text is kept in the object itself: memory is short when one
// is thrown.
class StorageRefused : public std::bad_alloc {
public:
    explicit StorageRefused(std::uint64_t bytes) noexcept {
        std::snprintf(text_, sizeof text_, "memory allocation failed: %llu bytes of table storage",
                      static_cast<unsigned long long>(bytes));
    }

    const char* what() const noexcept override { return text_; }

private:
    char text_[80];
};

}  // namespace korvane
