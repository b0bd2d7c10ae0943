"""The dict methods of the maps, one group per method: get, pop, popitem,
setdefault, clear, copy, fromkeys, with_options and __class_getitem__, plus
the method table itself (registration order and docstrings)."""

import types

import pytest

import korvane

from support import CHANGED, filled


def assert_iterator_valid(it, expected_rest):
    assert sorted(it, key=repr) == sorted(expected_rest, key=repr)


def assert_iterator_invalid(it):
    with pytest.raises(RuntimeError, match=CHANGED):
        next(it)


# ---- The method table ---------------------------------------------------------

REGISTRATION_ORDER = [
    "with_options", "fromkeys", "__class_getitem__", "get", "clear", "keys", "values", "items",
    "update", "pop", "popitem", "setdefault", "copy",
]

# The texts that are fixed word for word; every other method says in its own
# words what it does, checked by a word it cannot leave out.
DOCSTRINGS = {
    "__class_getitem__": "Runtime support for `Cls[K, V]` syntax via `types.GenericAlias`\n"
                         "\u2014 parity with the `Generic[K, V]` typing stub.",
    "update": "Mirror of `dict.update`; see [`map_update`] for the branch logic.\n"
              "`bump()` only on actual inserts \u2014 empty `update()` keeps\niterators valid.",
}

DOC_WORDS = {
    "with_options": "reserve_exponent", "fromkeys": "iterable", "get": "default", "clear": "Remove",
    "keys": "keys", "values": "values", "items": "pairs", "pop": "None", "popitem": "KeyError",
    "setdefault": "stored", "copy": "same",
}

TEXT_SIGNATURES = {
    "with_options": "($cls, capacity=0, reserve_exponent=None)",
    "fromkeys": "($cls, iterable, value=None)",
    "__class_getitem__": "($cls, item)",
    "get": "($self, key, default=None)",
    "clear": "($self)",
    "keys": "($self)",
    "values": "($self)",
    "items": "($self)",
    "update": "($self, other=None, **kwargs)",
    "pop": "($self, key, default=None)",
    "popitem": "($self)",
    "setdefault": "($self, key, default=None)",
    "copy": "($self)",
}


def test_methods_are_registered_in_order(map_class):
    own = [name for name in vars(map_class) if name in TEXT_SIGNATURES]
    assert own == REGISTRATION_ORDER


@pytest.mark.parametrize("name", REGISTRATION_ORDER)
def test_docstrings_and_signatures(map_class, name):
    method = getattr(map_class, name)
    if name in DOCSTRINGS:
        assert method.__doc__ == DOCSTRINGS[name]
    else:
        assert DOC_WORDS[name] in method.__doc__
    assert method.__text_signature__ == TEXT_SIGNATURES[name]


@pytest.mark.parametrize("name", ["clear", "copy", "popitem", "keys"])
def test_methods_without_parameters_reject_arguments(map_class, name):
    with pytest.raises(TypeError, match="takes no arguments"):
        getattr(map_class(), name)(1)


# ---- get ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((3,), {}, 30),
        ((3, "d"), {}, 30),
        (("absent",), {}, None),
        (("absent", "d"), {}, "d"),
        (("absent", None), {}, None),
        ((), {"key": "absent", "default": 0}, 0),
        ((), {"key": 4}, 40),
    ],
)
def test_get(map_class, args, kwargs, expected):
    m = filled(map_class)
    assert m.get(*args, **kwargs) == expected
    assert len(m) == 10


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "get() missing 1 required positional argument: 'key'"),
        ((1, 2, 3), {}, "get() takes from 1 to 2 positional arguments but 3 were given"),
        ((1,), {"key": 1}, "get() got multiple values for argument 'key'"),
        ((1,), {"x": 1}, "get() got an unexpected keyword argument 'x'"),
    ],
)
def test_get_binding_errors(map_class, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        map_class().get(*args, **kwargs)
    assert str(caught.value) == f"{map_class.__name__}.{message}"


def test_get_unhashable_key_raises(map_class):
    with pytest.raises(TypeError, match="unhashable"):
        filled(map_class).get([])


# ---- pop ----------------------------------------------------------------------

def test_pop_present_key_returns_value_and_invalidates_iterators(map_class):
    m = filled(map_class)
    it = iter(m)
    assert m.pop(3) == 30
    assert 3 not in m and len(m) == 9
    assert_iterator_invalid(it)


@pytest.mark.parametrize("default", ["d", 0, False, None])
def test_pop_missing_key_with_a_default(map_class, default):
    m = filled(map_class)
    it = iter(m)
    assert m.pop("absent", default) is default
    assert len(m) == 10
    assert_iterator_valid(it, range(10))


def test_pop_missing_key_without_a_default_raises(map_class):
    m = filled(map_class)
    it = iter(m)
    with pytest.raises(KeyError) as caught:
        m.pop("absent")
    assert caught.value.args == ("absent",)
    assert_iterator_valid(it, range(10))


@pytest.mark.parametrize("present", [True, False])
def test_pop_with_none_removes_a_key_if_present(map_class, present):
    m = filled(map_class)
    key = 3 if present else "absent"
    assert m.pop(key, None) == (30 if present else None)
    assert m.pop(key, default=None) is None
    assert key not in m
    assert len(m) == (9 if present else 10)


def test_pop_missing_tuple_key_carries_the_tuple(map_class):
    with pytest.raises(KeyError) as caught:
        map_class().pop((1, 2))
    assert caught.value.args == ((1, 2),)


# ---- popitem ------------------------------------------------------------------

def test_popitem_follows_iteration_order(map_class):
    # Few enough removals that no clean-up rebuild re-places the entries.
    m = map_class()
    for i in range(8):
        m[f"k{i}"] = i
    expected = [(k, m[k]) for k in m]
    assert [m.popitem() for _ in range(8)] == expected
    assert len(m) == 0


def test_popitem_takes_what_a_fresh_iterator_yields_first(map_class):
    m = filled(map_class, 50)
    reference = {i: i * 10 for i in range(50)}
    for i in range(100):
        first = next(iter(m))
        assert m.popitem() == (first, reference.pop(first))
        m[1000 + i] = reference[1000 + i] = i
    assert dict(m.items()) == reference


def test_popitem_on_empty_map(map_class):
    m = map_class()
    it = iter(m)
    with pytest.raises(KeyError) as caught:
        m.popitem()
    assert caught.value.args == ("popitem(): map is empty",)
    assert_iterator_valid(it, [])


def test_popitem_invalidates_iterators(map_class):
    m = filled(map_class)
    it = iter(m)
    m.popitem()
    assert_iterator_invalid(it)


# ---- setdefault ---------------------------------------------------------------

@pytest.mark.parametrize(
    "args, returned, stored, changes",
    [
        ((3,), 30, 30, False),
        ((3, "d"), 30, 30, False),
        (("new",), None, None, True),
        (("new", None), None, None, True),
        (("new", "d"), "d", "d", True),
    ],
)
def test_setdefault(map_class, args, returned, stored, changes):
    m = filled(map_class)
    it = iter(m)
    assert m.setdefault(*args) == returned
    assert m[args[0]] == stored
    if changes:
        assert len(m) == 11
        assert_iterator_invalid(it)
    else:
        assert len(m) == 10
        assert_iterator_valid(it, range(10))


def test_setdefault_stores_the_default_object_itself(map_class):
    m = map_class()
    default = []
    assert m.setdefault("k", default) is default
    assert m["k"] is default


# ---- clear --------------------------------------------------------------------

@pytest.mark.parametrize("n", [0, 1, 500])
def test_clear_empties_keeps_capacity_and_always_invalidates(map_class, n):
    m = filled(map_class, n)
    capacity = m.capacity
    it = iter(m)
    assert m.clear() is None
    assert len(m) == 0 and list(m) == []
    assert m.capacity == capacity
    assert_iterator_invalid(it)
    m["again"] = 1
    assert dict(m.items()) == {"again": 1}


# ---- copy ---------------------------------------------------------------------

def test_copy_is_a_shallow_equal_map(map_class):
    value = []
    m = map_class({"a": value, 1: 2})
    c = m.copy()
    assert type(c) is map_class and c is not m
    assert c == m and dict(c.items()) == {"a": value, 1: 2}
    assert c["a"] is value
    c["b"] = 3
    assert "b" not in m


def test_copy_does_not_invalidate_and_starts_fresh(map_class):
    m = filled(map_class)
    it = iter(m)
    c = m.copy()
    c_it = iter(c)
    assert_iterator_valid(it, range(10))
    assert_iterator_valid(c_it, range(10))


def test_copy_is_sized_for_the_length_with_the_default_reserve(map_class):
    m = map_class.with_options(1000, 5 if map_class is korvane.ElasticHashMap else 4)
    for i in range(3):
        m[i] = i
    assert m.capacity >= 1000
    c = m.copy()
    assert c.capacity == map_class(capacity=3).capacity
    assert map_class().copy().capacity == map_class().capacity == 0


def test_copy_calls_no_hash(map_class):
    class CountingKey:
        hashes = 0

        def __hash__(self):
            CountingKey.hashes += 1
            return 7

    keys = [CountingKey() for _ in range(20)]
    m = map_class()
    for k in keys:
        m[k] = 1
    before = CountingKey.hashes
    c = m.copy()
    assert CountingKey.hashes == before
    assert all(k in c for k in keys)


# ---- fromkeys -----------------------------------------------------------------

@pytest.mark.parametrize(
    "make_iterable, expected",
    [
        (lambda: "abca", {"a": None, "b": None, "c": None}),
        (lambda: [], {}),
        (lambda: range(5), dict.fromkeys(range(5))),
        (lambda: (x for x in [1, 2, 1]), {1: None, 2: None}),
        (lambda: {"k": 1, "j": 2}, {"k": None, "j": None}),
    ],
    ids=["string", "empty", "range", "generator", "dict"],
)
def test_fromkeys(map_class, make_iterable, expected):
    m = map_class.fromkeys(make_iterable())
    assert type(m) is map_class
    assert dict(m.items()) == expected


def test_fromkeys_shares_one_value_object(map_class):
    value = []
    m = map_class.fromkeys([1, 2, 3], value)
    assert all(m[k] is value for k in (1, 2, 3))
    assert map_class.fromkeys([1], None)[1] is None


def test_fromkeys_keeps_the_first_of_equal_keys(map_class):
    first, second = (1, "".join("x")), (1, "".join("x"))
    m = map_class.fromkeys([first, second])
    assert len(m) == 1 and next(iter(m)) is first


@pytest.mark.parametrize(
    "iterable, error",
    [(5, TypeError), ([1, [], 2], TypeError)],
    ids=["not iterable", "unhashable element"],
)
def test_fromkeys_errors(map_class, iterable, error):
    with pytest.raises(error):
        map_class.fromkeys(iterable)


def test_fromkeys_with_a_lying_length_still_builds(map_class):
    class Huge:
        def __len__(self):
            return 2**62

        def __iter__(self):
            return iter("xy")

    m = map_class.fromkeys(Huge())
    assert dict(m.items()) == {"x": None, "y": None}


def test_fromkeys_binding(map_class):
    with pytest.raises(TypeError, match=r"fromkeys\(\) missing 1 required positional argument: 'iterable'"):
        map_class.fromkeys()
    assert dict(map_class.fromkeys(iterable="a", value=1).items()) == {"a": 1}


# ---- with_options -------------------------------------------------------------

def test_with_options_builds_an_empty_map(map_class):
    m = map_class.with_options(100)
    assert type(m) is map_class and len(m) == 0 and m.capacity >= 100
    assert map_class.with_options(100, None).capacity == map_class(capacity=100).capacity


# ---- __class_getitem__ --------------------------------------------------------

def test_class_getitem(map_class):
    alias = map_class[str, int]
    assert isinstance(alias, types.GenericAlias)
    assert alias.__origin__ is map_class
    assert alias.__args__ == (str, int)
    assert map_class.__class_getitem__(int).__args__ == (int,)
