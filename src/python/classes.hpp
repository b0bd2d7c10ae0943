#pragma once
// The classes of the module and everything that differs between them.
//
// The Python layer is written once, as templates over a class descriptor;
// the four collections, six views and eight iterators are instantiations.
// An engine descriptor (Elastic, Funnel) names its table template and every
// text of its classes; the class descriptors below combine an engine with a
// kind:
//
//     MapClass<Elastic>   ElasticHashMap      SetClass<Elastic>   ElasticHashSet
//     MapClass<Funnel>    FunnelHashMap       SetClass<Funnel>    FunnelHashSet
//     ViewClass<E, kKeys/kValues/kItems>      elastic_keys, funnel_items, ...
//     IterClass<E, kKeys/kValues/kItems/kSet> _ElasticKeyIter, _FunnelSetIter, ...
//
// Each descriptor owns the `type` pointer of its class, created once per
// process when the module is first executed (types.hpp).

#include <Python.h>

#include <cstdint>
#include <string_view>

#include "elastic/table.hpp"
#include "funnel/table.hpp"
#include "key/policy.hpp"
#include "key/python/key.hpp"

namespace korvane::py {

struct Elastic {
    template <SlotKind Kind>
    using Table = ElasticTable<PyKeyPolicy, Kind>;

    static constexpr std::string_view kMapName = "ElasticHashMap";
    static constexpr std::string_view kSetName = "ElasticHashSet";
    static constexpr const char* kMapQualifiedName = "korvane.ElasticHashMap";
    static constexpr const char* kSetQualifiedName = "korvane.ElasticHashSet";
    static constexpr const char* kMapDoc =
        "ElasticHashMap(other=None, *, capacity=0, **kwargs)\n--\n\n"
        "Python wrapper around the native elastic-hashing map: a dict whose entries never move once placed.";
    static constexpr const char* kSetDoc =
        "ElasticHashSet(iterable=None, *, capacity=0)\n--\n\n"
        "Python wrapper around the native elastic-hashing set: a set whose elements never move once placed.";

    static constexpr const char* kKeysViewName = "korvane.elastic_keys";
    static constexpr const char* kValuesViewName = "korvane.elastic_values";
    static constexpr const char* kItemsViewName = "korvane.elastic_items";
    static constexpr const char* kKeyIterName = "korvane._ElasticKeyIter";
    static constexpr const char* kValueIterName = "korvane._ElasticValueIter";
    static constexpr const char* kItemIterName = "korvane._ElasticItemIter";
    static constexpr const char* kSetIterName = "korvane._ElasticSetIter";

    // What a constructor without explicit options says when its table cannot
    // be sized: just the error ("capacity overflow").
    static constexpr std::string_view kConstructionPrefix = "";
    static constexpr const char* kReserveTooLargeText = nullptr;
    // The slot count of the smallest table whose insertion limit holds
    // `capacity` entries.
    static Expected<std::uint64_t, CapacityError> slot_count(std::uint64_t capacity, std::uint32_t exponent) {
        return elastic_slot_count(capacity, exponent);
    }
};

struct Funnel {
    template <SlotKind Kind>
    using Table = FunnelTable<PyKeyPolicy, Kind>;

    static constexpr std::string_view kMapName = "FunnelHashMap";
    static constexpr std::string_view kSetName = "FunnelHashSet";
    static constexpr const char* kMapQualifiedName = "korvane.FunnelHashMap";
    static constexpr const char* kSetQualifiedName = "korvane.FunnelHashSet";
    static constexpr const char* kMapDoc =
        "FunnelHashMap(other=None, *, capacity=0, **kwargs)\n--\n\n"
        "Python wrapper around the native funnel-hashing map: a dict whose entries never move once placed.";
    static constexpr const char* kSetDoc =
        "FunnelHashSet(iterable=None, *, capacity=0)\n--\n\n"
        "Python wrapper around the native funnel-hashing set: a set whose elements never move once placed.";

    static constexpr const char* kKeysViewName = "korvane.funnel_keys";
    static constexpr const char* kValuesViewName = "korvane.funnel_values";
    static constexpr const char* kItemsViewName = "korvane.funnel_items";
    static constexpr const char* kKeyIterName = "korvane._FunnelKeyIter";
    static constexpr const char* kValueIterName = "korvane._FunnelValueIter";
    static constexpr const char* kItemIterName = "korvane._FunnelItemIter";
    static constexpr const char* kSetIterName = "korvane._FunnelSetIter";

    static constexpr std::string_view kConstructionPrefix = "invalid Funnel construction: ";
    static constexpr const char* kReserveTooLargeText = "Funnel reserve must be at most 1/8 (reserve_exponent >= 3)";
    static Expected<std::uint64_t, CapacityError> slot_count(std::uint64_t capacity, std::uint32_t exponent) {
        return funnel::LayoutMemo::slot_count_of(capacity, exponent);
    }
};

template <class EngineT>
struct MapClass {
    using Engine = EngineT;
    using Table = typename Engine::template Table<SlotKind::kMap>;
    static constexpr SlotKind kKind = SlotKind::kMap;
    static constexpr std::string_view kName = Engine::kMapName;
    static constexpr const char* kQualifiedName = Engine::kMapQualifiedName;
    static constexpr const char* kDoc = Engine::kMapDoc;
    static inline PyTypeObject* type = nullptr;
};

template <class EngineT>
struct SetClass {
    using Engine = EngineT;
    using Table = typename Engine::template Table<SlotKind::kSet>;
    static constexpr SlotKind kKind = SlotKind::kSet;
    static constexpr std::string_view kName = Engine::kSetName;
    static constexpr const char* kQualifiedName = Engine::kSetQualifiedName;
    static constexpr const char* kDoc = Engine::kSetDoc;
    static inline PyTypeObject* type = nullptr;
};

enum class ViewKind : std::uint8_t { kKeys, kValues, kItems };

template <class EngineT, ViewKind Kind>
struct ViewClass {
    using Engine = EngineT;
    using Map = MapClass<Engine>;
    static constexpr ViewKind kKind = Kind;
    static constexpr const char* kQualifiedName = Kind == ViewKind::kKeys     ? Engine::kKeysViewName
                                                  : Kind == ViewKind::kValues ? Engine::kValuesViewName
                                                                              : Engine::kItemsViewName;
    static inline PyTypeObject* type = nullptr;
};

// What an iterator yields: keys, values, (key, value) tuples or set
// elements.
enum class IterKind : std::uint8_t { kKeys, kValues, kItems, kSet };

// The class docstring of an iterator of kind `kind`, alike for both engines.
constexpr const char* iterator_doc(IterKind kind) noexcept {
    switch (kind) {
        case IterKind::kKeys:
            return "Iterator over the keys of a map, read from the map step by step; next() raises "
                   "RuntimeError once the map has changed.";
        case IterKind::kValues:
            return "Iterator over the values of a map, read from the map step by step; next() raises "
                   "RuntimeError once the map has changed.";
        case IterKind::kItems:
            return "Iterator over the (key, value) pairs of a map, read from the map step by step; "
                   "next() raises RuntimeError once the map has changed.";
        case IterKind::kSet: break;
    }
    return "Iterator over the elements of a set, read from the set step by step; next() raises "
           "RuntimeError once the set has changed.";
}

template <class EngineT, IterKind Kind>
struct IterClass {
    using Engine = EngineT;
    static constexpr IterKind kKind = Kind;
    static constexpr const char* kDoc = iterator_doc(Kind);
    static constexpr const char* kQualifiedName = Kind == IterKind::kKeys     ? Engine::kKeyIterName
                                                  : Kind == IterKind::kValues ? Engine::kValueIterName
                                                  : Kind == IterKind::kItems  ? Engine::kItemIterName
                                                                              : Engine::kSetIterName;
    static inline PyTypeObject* type = nullptr;
};

}  // namespace korvane::py
