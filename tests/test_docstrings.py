"""Documentation as help() and IDEs read it: every class of the module, every
method it defines and every property has a docstring with text beyond its
signature, and inspect.signature works on every method and on the four
collection classes."""

import inspect
import pydoc
import types

import pytest

from conftest import ALL_CLASSES, MAP_CLASSES


def _all_types():
    found = []
    for cls in ALL_CLASSES:
        collection = cls()
        found += [cls, type(iter(collection))]
        if cls in MAP_CLASSES:
            views = [collection.keys(), collection.values(), collection.items()]
            found += [type(view) for view in views] + [type(iter(view)) for view in views[1:]]
    return found


TYPES = _all_types()
METHOD_KINDS = (types.MethodDescriptorType, types.ClassMethodDescriptorType)


def _own(kinds):
    return [(cls, name) for cls in TYPES for name, attr in vars(cls).items() if isinstance(attr, kinds)]


def _ids(value):
    return value.__name__ if isinstance(value, type) else str(value)


def test_every_class_is_documented():
    assert len(TYPES) == 4 + 2 * 7  # four collections; per engine 3 views and 4 iterators
    for cls in TYPES:
        assert cls.__doc__ and cls.__doc__.strip(), cls


@pytest.mark.parametrize("cls, name", _own(METHOD_KINDS), ids=_ids)
def test_every_method_has_text_and_a_signature(cls, name):
    method = getattr(cls, name)
    assert method.__doc__ and method.__doc__.strip()
    assert method.__text_signature__ is not None
    inspect.signature(method)


@pytest.mark.parametrize("cls, name", _own(types.GetSetDescriptorType), ids=_ids)
def test_every_property_is_documented(cls, name):
    assert vars(cls)[name].__doc__.strip()


@pytest.mark.parametrize(
    "cls, signature",
    [(c, "(other=None, *, capacity=0, **kwargs)") for c in MAP_CLASSES]
    + [(c, "(iterable=None, *, capacity=0)") for c in ALL_CLASSES if c not in MAP_CLASSES],
    ids=_ids,
)
def test_collection_classes_have_a_signature(cls, signature):
    assert str(inspect.signature(cls)) == signature


def test_help_shows_methods_with_their_text(map_class):
    page = pydoc.render_doc(map_class, renderer=pydoc.plaintext)
    assert "pop(self, /, key, default=None)" in page
    assert "A missing key returns `default`" in page
    assert "reserve_exponent" in page and "insertion limit" in page
