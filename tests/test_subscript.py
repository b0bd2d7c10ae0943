"""Subscription, item assignment and deletion of the maps, and their
KeyErrors."""

import pytest


@pytest.mark.parametrize("key", ["missing", 5, 2**70, (1, 2), (), None, frozenset({1})], ids=repr)
def test_key_error_carries_the_key(map_class, key):
    m = map_class()
    m["present"] = 1
    for operation in (lambda: m[key], lambda: m.__delitem__(key)):
        with pytest.raises(KeyError) as caught:
            operation()
        assert caught.value.args == (key,)
        assert caught.value.args[0] is key


def test_assignment_stores_and_replaces(map_class):
    m = map_class()
    m["a"] = 1
    m["b"] = 2
    m["a"] = 3
    assert len(m) == 2
    assert (m["a"], m["b"]) == (3, 2)


def test_replacing_a_value_keeps_the_first_key_object(map_class):
    first, second = (1, "".join(["k"])), (1, "".join(["k"]))
    assert first is not second
    m = map_class()
    m[first] = "old"
    m[second] = "new"
    assert m[first] == "new"
    assert next(iter(m)) is first


def test_deletion_removes_only_that_key(map_class):
    m = map_class()
    for i in range(50):
        m[i] = str(i)
    for i in range(0, 50, 2):
        del m[i]
    assert len(m) == 25
    assert sorted(m) == list(range(1, 50, 2))
    assert all(m[i] == str(i) for i in range(1, 50, 2))
    assert all(i not in m for i in range(0, 50, 2))


def test_deleted_keys_can_come_back(map_class):
    m = map_class()
    for round_ in range(5):
        for i in range(300):
            m[i] = round_
        for i in range(300):
            del m[i]
        assert len(m) == 0
    m[7] = "back"
    assert m[7] == "back" and len(m) == 1


def test_many_keys_survive_growth(map_class):
    m = map_class()
    keys = [f"key-{i}" for i in range(5000)] + list(range(5000))
    for i, k in enumerate(keys):
        m[k] = i
    assert len(m) == len(keys)
    assert m.capacity >= len(keys)
    assert all(m[k] == i for i, k in enumerate(keys))


def test_no_missing_hook(map_class):
    # Missing keys raise even though the class cannot be subclassed to add
    # __missing__; nothing looks for one.
    m = map_class()
    assert not hasattr(m, "__missing__")
    with pytest.raises(KeyError):
        m["x"]


@pytest.mark.parametrize("operation", ["get", "set", "del", "contains", "len"])
def test_failing_operations_release_their_borrow(map_class, operation):
    m = map_class()
    m[1] = 1
    calls = {
        "get": lambda: m[[]],
        "set": lambda: m.__setitem__([], 1),
        "del": lambda: m.__delitem__("absent"),
        "contains": lambda: [] in m,
        "len": lambda: m.__len__(),
    }
    try:
        calls[operation]()
    except (TypeError, KeyError):
        pass
    m[2] = 2  # needs the exclusive borrow: nothing may still hold one
    assert len(m) == 2
