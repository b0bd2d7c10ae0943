"""Typed use of every public member; mypy --strict and pyright --strict must
accept it as it stands and infer the types asserted, and it runs as a plain
script."""

from collections.abc import ItemsView, Iterator, KeysView, MutableMapping, MutableSet, ValuesView
from typing import Any, assert_type

import korvane
from korvane import ElasticHashMap, ElasticHashSet, FunnelHashMap, FunnelHashSet

assert_type(korvane.__version__, str)


def use_map(m: ElasticHashMap[str, int]) -> None:
    m["a"] = 1
    assert_type(m["a"], int)
    del m["a"]
    assert_type("a" in m, bool)
    assert_type(len(m), int)
    assert_type(m.capacity, int)
    assert_type(m.reserve_exponent, int)
    assert_type(m.get("a"), int | None)
    assert_type(m.get("a", 0), int)
    assert_type(m.get("a", "none"), int | str)
    m.update({"b": 2})
    m.update([("c", 3)])
    m.update(d=4)
    m.update({"e": 5}, f=6)
    assert_type(m.setdefault("g", 7), int)
    assert_type(m.pop("g"), int)
    assert_type(m.pop("missing", 0), int)
    assert_type(m.pop("missing", "none"), int | str)
    assert_type(m.pop("missing", None), int | None)
    assert_type(m.popitem(), tuple[str, int])
    assert_type(m.copy(), ElasticHashMap[str, int])
    assert_type(m.keys(), KeysView[str])
    assert_type(m.values(), ValuesView[int])
    assert_type(m.items(), ItemsView[str, int])
    assert_type(iter(m), Iterator[str])
    assert_type(m | {"h": 8}, ElasticHashMap[str, int])
    assert_type(m | {1: b""}, ElasticHashMap[str | int, int | bytes])
    m |= {"i": 9}
    m |= [("j", 10)]
    assert_type(m == {}, bool)
    m.clear()
    mapping: MutableMapping[str, int] = m
    mapping["k"] = 11


def build_maps() -> None:
    assert_type(ElasticHashMap[int, str](), ElasticHashMap[int, str])
    assert_type(ElasticHashMap({1: "a"}), ElasticHashMap[int, str])
    pairs: list[tuple[int, str]] = [(1, "a")]
    assert_type(ElasticHashMap(pairs, capacity=10), ElasticHashMap[int, str])
    assert_type(ElasticHashMap(a=1), ElasticHashMap[str, int])
    assert_type(ElasticHashMap({"a": 1}, b=2), ElasticHashMap[str, int])
    assert_type(FunnelHashMap({1: "a"}), FunnelHashMap[int, str])
    assert_type(FunnelHashMap[int, str].with_options(100, 4), FunnelHashMap[int, str])
    assert_type(ElasticHashMap[int, str].with_options(capacity=10, reserve_exponent=None), ElasticHashMap[int, str])
    assert_type(ElasticHashMap.fromkeys([1, 2]), ElasticHashMap[int, Any | None])
    assert_type(FunnelHashMap.fromkeys("ab", 0), FunnelHashMap[str, int])
    n: FunnelHashMap[str, int | None] = FunnelHashMap()
    assert_type(n.setdefault("x"), int | None)
    use_map(ElasticHashMap({"a": 1}))


def use_set(s: FunnelHashSet[int]) -> None:
    s.add(1)
    s.discard(2)
    s.remove(1)
    s.add(3)
    assert_type(s.pop(), int)
    assert_type(3 in s, bool)
    assert_type(len(s), int)
    assert_type(s.capacity, int)
    assert_type(s.reserve_exponent, int)
    assert_type(s.copy(), FunnelHashSet[int])
    assert_type(s.union(["a"], ("b",)), FunnelHashSet[int | str])
    assert_type(s.intersection([1], {2}), FunnelHashSet[int])
    assert_type(s.difference(range(3)), FunnelHashSet[int])
    assert_type(s.symmetric_difference(["a"]), FunnelHashSet[int | str])
    s.update([4], {5})
    s.intersection_update(range(10))
    s.difference_update([9])
    s.symmetric_difference_update([6])
    assert_type(s.isdisjoint([7]), bool)
    assert_type(s.issubset(range(100)), bool)
    assert_type(s.issuperset([]), bool)
    assert_type(s | ["a"], FunnelHashSet[int | str])
    assert_type(["a"] | s, FunnelHashSet[int | str])
    assert_type(s & [1], FunnelHashSet[int])
    assert_type(s - [1], FunnelHashSet[int])
    assert_type([1, 2] - s, FunnelHashSet[int])
    assert_type(s ^ ["a"], FunnelHashSet[int | str])
    s |= [1]
    s &= range(10)
    s -= [2]
    s ^= [3]
    assert_type(iter(s), Iterator[int])
    assert_type(s == set(), bool)
    s.clear()
    abstract: MutableSet[int] = s
    abstract.add(12)


def profile() -> None:
    m: FunnelHashMap[str, int] = FunnelHashMap(a=1)
    report = korvane.probe_profile(m, absent=["b"])
    assert_type(report["load_factor"], float)
    assert_type(report["levels"][0]["entries"], int)
    assert_type(report["hit"]["histogram"], dict[int, int])
    assert_type(report["hit"]["max"], int)
    if "miss" in report:
        assert_type(report["miss"]["mean"], float)
    if "special" in report:
        assert_type(report["special"]["two_choice"]["slots"], int)
    assert_type(korvane.probe_profile(ElasticHashSet[int]())["displaced"], bool)


def build_sets() -> None:
    assert_type(ElasticHashSet([1, 2]), ElasticHashSet[int])
    assert_type(ElasticHashSet[str](capacity=5), ElasticHashSet[str])
    assert_type(ElasticHashSet("ab", capacity=5), ElasticHashSet[str])
    assert_type(FunnelHashSet[bytes].with_options(10, 3), FunnelHashSet[bytes])
    assert_type(ElasticHashSet[int].with_options(), ElasticHashSet[int])
    use_set(FunnelHashSet([1, 2, 3]))


build_maps()
build_sets()
profile()
