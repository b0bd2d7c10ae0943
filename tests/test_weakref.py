"""Weak references: the set classes take them as set does, through every
way a set dies (its last reference dropped, the cyclic collector); the map
classes refuse them as dict does."""

import gc
import weakref

import pytest

from conftest import MAP_CLASSES


def test_a_weak_reference_to_a_set_dies_with_it(set_class):
    s = set_class({1, 2})
    called = []
    ref = weakref.ref(s, called.append)
    assert ref() is s and weakref.getweakrefcount(s) == 1
    del s
    assert ref() is None
    assert called == [ref]


class Node:
    def __init__(self):
        self.owner = None


def test_a_set_in_a_cycle_clears_its_weak_references_when_collected(set_class):
    s = set_class()
    node = Node()
    node.owner = s
    s.add(node)
    called = []
    ref = weakref.ref(s, called.append)
    del s, node
    gc.collect()
    assert ref() is None and called == [ref]


def test_sets_as_weak_values(set_class):
    cache = weakref.WeakValueDictionary()
    kept, dropped = set_class({1}), set_class({2})
    cache["kept"], cache["dropped"] = kept, dropped
    del dropped
    assert dict(cache) == {"kept": kept}


@pytest.mark.parametrize("cls", (dict,) + MAP_CLASSES, ids=lambda c: c.__name__)
def test_maps_refuse_weak_references_as_dict_does(cls):
    with pytest.raises(TypeError, match="cannot create weak reference"):
        weakref.ref(cls())

