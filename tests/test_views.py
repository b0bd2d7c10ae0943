"""keys(), values() and items(): live views with length, membership,
iteration and repr."""

import collections.abc
import weakref

import pytest

import korvane

from support import CHANGED, WritesOnCompare

NAN = float("nan")

VIEW_KINDS = ["keys", "values", "items"]


def prefix(map_class):
    return "elastic" if map_class is korvane.ElasticHashMap else "funnel"


def iter_prefix(map_class):
    return "_Elastic" if map_class is korvane.ElasticHashMap else "_Funnel"


class RaisingEq:
    def __eq__(self, other):
        raise ZeroDivisionError

    __hash__ = object.__hash__


# ---- Classes ----------------------------------------------------------------------

@pytest.mark.parametrize("kind, abc", [("keys", collections.abc.KeysView),
                                       ("values", collections.abc.ValuesView),
                                       ("items", collections.abc.ItemsView)])
def test_view_classes(map_class, kind, abc):
    view = getattr(map_class(), kind)()
    cls = type(view)
    assert cls.__name__ == f"{prefix(map_class)}_{kind}"
    assert cls.__module__ == "korvane"
    assert not hasattr(korvane, cls.__name__)
    assert isinstance(view, abc)
    with pytest.raises(TypeError):
        cls()


def test_view_docstrings(map_class):
    m = map_class()
    assert type(m.values()).__doc__ == "Live view over values (mirrors `dict.values()`)."
    keys_doc = type(m.keys()).__doc__
    items_doc = type(m.items()).__doc__
    assert keys_doc.startswith("Live view over keys (mirrors `dict.keys()`).")
    assert "no snapshot" in keys_doc
    assert items_doc.startswith("Live view over `(key, value)` pairs (mirrors `dict.items()`).")
    assert "fresh `(k, v)` tuples" in items_doc


def test_every_call_makes_a_new_view_that_holds_its_map(map_class):
    m = map_class({1: 2})
    assert m.keys() is not m.keys()
    view = m.items()
    del m
    assert list(view) == [(1, 2)]


# ---- Length and liveness ----------------------------------------------------------

@pytest.mark.parametrize("kind", VIEW_KINDS)
def test_views_are_live(map_class, kind):
    m = map_class()
    view = getattr(m, kind)()
    assert len(view) == 0
    for i in range(100):
        m[i] = -i
    assert len(view) == 100
    expected = {"keys": set(range(100)), "values": {-i for i in range(100)},
                "items": {(i, -i) for i in range(100)}}[kind]
    assert set(view) == expected
    m.clear()
    assert len(view) == 0 and list(view) == []


# ---- Iteration --------------------------------------------------------------------

@pytest.mark.parametrize(
    "kind, iter_name",
    [("keys", "KeyIter"), ("values", "ValueIter"), ("items", "ItemIter")],
)
def test_view_iterator_classes(map_class, kind, iter_name):
    it = iter(getattr(map_class({1: 2}), kind)())
    assert type(it).__name__ == f"{iter_prefix(map_class)}{iter_name}"
    assert iter(it) is it
    with pytest.raises(TypeError):
        type(it)()


def test_map_and_keys_view_iterators_share_a_class(map_class):
    m = map_class({1: 2})
    assert type(iter(m)) is type(iter(m.keys()))


def test_views_iterate_in_slot_order(map_class):
    m = map_class({f"k{i}": i for i in range(50)})
    keys = list(m)
    assert list(m.keys()) == keys
    assert list(m.values()) == [m[k] for k in keys]
    assert list(m.items()) == [(k, m[k]) for k in keys]


@pytest.mark.parametrize("kind", VIEW_KINDS)
def test_view_iterators_fail_after_a_change(map_class, kind):
    m = map_class({1: 1, 2: 2})
    it = iter(getattr(m, kind)())
    next(it)
    m[1] = 1
    with pytest.raises(RuntimeError, match=CHANGED):
        next(it)


def test_item_tuples_are_made_step_by_step(map_class):
    class Value:
        pass

    old = Value()
    m = map_class({1: old})
    it = iter(m.items())
    old_ref = weakref.ref(old)
    del old
    m[1] = "new"
    assert old_ref() is None  # the iterator made no tuple ahead of its step
    with pytest.raises(RuntimeError, match=CHANGED):
        next(it)
    del it
    assert old_ref() is None


# ---- Membership -------------------------------------------------------------------

@pytest.mark.parametrize(
    "kind, probe, expected",
    [
        ("keys", 1, True),
        ("keys", "a", True),
        ("keys", 3, False),
        ("keys", 1.0, True),
        ("values", "one", True),
        ("values", 1, False),
        ("values", [], False),
        ("values", [1, 2], True),
        ("items", (1, "one"), True),
        ("items", (1, "two"), False),
        ("items", (3, "one"), False),
        ("items", [1, "one"], False),
        ("items", (1, "one", None), False),
        ("items", (1,), False),
        ("items", 1, False),
        ("items", ("a", [1, 2]), True),
    ],
)
def test_membership(map_class, kind, probe, expected):
    m = map_class({1: "one", "a": [1, 2]})
    assert (probe in getattr(m, kind)()) is expected


def test_items_membership_accepts_tuple_subclasses(map_class):
    Pair = collections.namedtuple("Pair", "k v")
    assert Pair(1, "one") in map_class({1: "one"}).items()


@pytest.mark.parametrize("kind, probe", [("keys", []), ("items", ([], 1))])
def test_unhashable_keys_raise(map_class, kind, probe):
    with pytest.raises(TypeError, match="unhashable"):
        probe in getattr(map_class({1: 1}), kind)()


def test_nan_value_is_found_as_the_same_object_only(map_class):
    # Values compare by identity first, as in dict's views.
    for container in (map_class({"k": NAN}), {"k": NAN}):
        assert NAN in container.values()
        assert ("k", NAN) in container.items()
        assert float("nan") not in container.values()
        assert ("k", float("nan")) not in container.items()
    assert NAN not in map_class({NAN: 1}).values()
    assert NAN in map_class({NAN: 1}).keys()


def test_values_scan_stops_at_a_raising_comparison(map_class):
    m = map_class()
    m["bad"] = RaisingEq()
    m["other"] = "no match"
    with pytest.raises(ZeroDivisionError):
        "target" in m.values()  # noqa: B015 - the membership test is the test


def test_items_membership_propagates_a_raising_comparison(map_class):
    m = map_class({"k": RaisingEq()})
    with pytest.raises(ZeroDivisionError):
        ("k", RaisingEq()) in m.items()  # noqa: B015


def test_values_membership_compares_stored_value_first(map_class):
    calls = []

    class Recorder:
        def __eq__(self, other):
            calls.append(other)
            return NotImplemented

        __hash__ = object.__hash__

    stored = Recorder()
    m = map_class({"k": stored})
    probe = Recorder()
    assert probe not in m.values()
    assert calls[0] is probe  # stored.__eq__(probe) came first


# ---- repr -------------------------------------------------------------------------

def test_view_repr(map_class):
    m = map_class()
    m[1] = "x"
    m["a"] = None
    keys = list(m)
    p = prefix(map_class)
    assert repr(m.keys()) == f"{p}_keys([{', '.join(repr(k) for k in keys)}])"
    assert repr(m.values()) == f"{p}_values([{', '.join(repr(m[k]) for k in keys)}])"
    assert repr(m.items()) == f"{p}_items([{', '.join(f'({k!r}, {m[k]!r})' for k in keys)}])"


@pytest.mark.parametrize("kind", VIEW_KINDS)
def test_empty_view_repr(map_class, kind):
    assert repr(getattr(map_class(), kind)()) == f"{prefix(map_class)}_{kind}([])"


def test_view_repr_propagates_element_errors(map_class):
    class BadRepr:
        def __repr__(self):
            raise ZeroDivisionError

    m = map_class({"k": BadRepr()})
    assert repr(m.keys()) == f"{prefix(map_class)}_keys(['k'])"
    with pytest.raises(ZeroDivisionError):
        repr(m.values())
    with pytest.raises(ZeroDivisionError):
        repr(m.items())


# ---- Borrows ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "operation",
    [len, iter, repr, lambda v: 1 in v],
    ids=["len", "iter", "repr", "contains"],
)
@pytest.mark.parametrize("kind", VIEW_KINDS)
def test_view_operations_inside_a_write_are_refused(map_class, kind, operation):
    m = map_class({1: 1})
    view = getattr(m, kind)()

    class Key:
        def __hash__(self):
            operation(view)
            return 0

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        m[Key()] = 1
    assert len(view) == 1


def test_value_comparison_cannot_write_the_map(map_class):
    m = map_class()
    m["k"] = WritesOnCompare(m)
    with pytest.raises(RuntimeError, match="Already borrowed"):
        "anything" in m.values()  # noqa: B015 - the write is refused
    assert "x" not in m
