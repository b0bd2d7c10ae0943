#pragma once
// SideList: a vector for the lists a table keeps beside its block and most
// tables never fill (the elastic store's displaced entries and its record
// of writes). It is one pointer wide, where std::vector takes three, because
// every collection object carries its lists whether it uses them or not;
// the size and capacity live in front of the items, in the one allocation,
// which goes through the storage observer (storage.hpp) as the block does.
//
// Items are trivially copyable and move with memmove. Growth and reserve()
// throw std::bad_alloc and leave the list as it was; nothing else allocates,
// so an insertion into room reserved beforehand cannot fail.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "common/storage.hpp"

namespace korvane {

template <class T>
class SideList {
    static_assert(std::is_trivially_copyable_v<T>, "items move as bytes");

    struct Room {
        std::size_t size;
        std::size_t capacity;
    };
    static_assert(alignof(T) <= alignof(Room), "items follow the room's two words");

public:
    SideList() noexcept = default;
    SideList(SideList&& other) noexcept : room_(std::exchange(other.room_, nullptr)) {}
    SideList& operator=(SideList&& other) noexcept {
        SideList(std::move(other)).swap(*this);
        return *this;
    }
    SideList(const SideList&) = delete;
    SideList& operator=(const SideList&) = delete;
    ~SideList() { release(); }

    void swap(SideList& other) noexcept { std::swap(room_, other.room_); }
    friend void swap(SideList& a, SideList& b) noexcept { a.swap(b); }

    T* data() const noexcept { return room_ ? items() : nullptr; }
    T* begin() const noexcept { return data(); }
    T* end() const noexcept { return data() + size(); }
    std::size_t size() const noexcept { return room_ ? room_->size : 0; }
    std::size_t capacity() const noexcept { return room_ ? room_->capacity : 0; }
    bool empty() const noexcept { return size() == 0; }
    T& operator[](std::size_t index) const noexcept { return items()[index]; }
    // What the list holds on the heap, its two words included.
    std::size_t allocated_bytes() const noexcept { return room_ ? bytes_for(room_->capacity) : 0; }

    void reserve(std::size_t wanted) {
        if (wanted <= capacity()) return;
        auto* room = static_cast<Room*>(allocate_storage(bytes_for(wanted), alignof(Room)));
        room->size = size();
        room->capacity = wanted;
        if (room_) std::memcpy(static_cast<void*>(room + 1), items(), room_->size * sizeof(T));
        release();
        room_ = room;
    }

    void push_back(const T& value) { insert(end(), value); }

    // Inserts before `at`; returns where the value now is.
    T* insert(const T* at, const T& value) {
        auto index = static_cast<std::size_t>(at - data());
        if (size() == capacity()) reserve(std::max<std::size_t>(4, 2 * capacity()));
        T* place = items() + index;
        std::memmove(static_cast<void*>(place + 1), place, (room_->size - index) * sizeof(T));
        *place = value;
        ++room_->size;
        return place;
    }

    T* erase(const T* at) noexcept {
        auto index = static_cast<std::size_t>(at - data());
        T* place = items() + index;
        std::memmove(static_cast<void*>(place), place + 1, (room_->size - index - 1) * sizeof(T));
        --room_->size;
        return place;
    }

    // Empty, keeping the room.
    void clear() noexcept {
        if (room_) room_->size = 0;
    }

    // Empty, the room given back.
    void release() noexcept {
        if (room_) free_storage(room_, alignof(Room));
        room_ = nullptr;
    }

private:
    static std::size_t bytes_for(std::size_t capacity) noexcept { return sizeof(Room) + capacity * sizeof(T); }
    T* items() const noexcept { return reinterpret_cast<T*>(room_ + 1); }

    Room* room_ = nullptr;
};

}  // namespace korvane
