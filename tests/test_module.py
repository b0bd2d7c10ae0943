"""The module itself: attributes, classes, docstrings, collections.abc
registration, and what cannot be subclassed or instantiated."""

import collections.abc as abc
import importlib.metadata
import importlib.util
import re
import subprocess
import sys

import pytest

import korvane
from conftest import ALL_CLASSES, MAP_CLASSES, SET_CLASSES

PUBLIC = ["ElasticHashMap", "FunnelHashMap", "ElasticHashSet", "FunnelHashSet", "probe_profile"]


def test_all_lists_the_four_collections_in_order_then_probe_profile():
    assert korvane.__all__ == PUBLIC


def test_only_the_four_collections_and_probe_profile_are_public_attributes():
    assert sorted(n for n in dir(korvane) if not n.startswith("_")) == sorted(PUBLIC)


def test_module_docstring_describes_registration_and_implementation_types():
    doc = korvane.__doc__
    for phrase in ("collections.abc", "__iter__", "keys()", "isinstance(m.keys(), KeysView)"):
        assert phrase in doc


def test_version_is_the_installed_distributions():
    try:
        installed = importlib.metadata.version("korvane")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("korvane is imported from a build tree, not an installed distribution")
    assert korvane.__version__ == installed


def _views(map_class):
    m = map_class()
    return m.keys(), m.values(), m.items()


@pytest.mark.parametrize(
    "make, qualname",
    [
        (lambda: korvane.ElasticHashMap().keys(), "elastic_keys"),
        (lambda: korvane.ElasticHashMap().values(), "elastic_values"),
        (lambda: korvane.ElasticHashMap().items(), "elastic_items"),
        (lambda: korvane.FunnelHashMap().keys(), "funnel_keys"),
        (lambda: korvane.FunnelHashMap().values(), "funnel_values"),
        (lambda: korvane.FunnelHashMap().items(), "funnel_items"),
        (lambda: iter(korvane.ElasticHashMap()), "_ElasticKeyIter"),
        (lambda: iter(korvane.FunnelHashMap()), "_FunnelKeyIter"),
        (lambda: iter(korvane.ElasticHashSet()), "_ElasticSetIter"),
        (lambda: iter(korvane.FunnelHashSet()), "_FunnelSetIter"),
    ],
)
def test_implementation_classes_live_in_the_module_without_being_attributes(make, qualname):
    cls = type(make())
    assert (cls.__module__, cls.__qualname__) == ("korvane", qualname)
    assert not hasattr(korvane, qualname)


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda c: c.__name__)
def test_collection_classes_are_named_in_the_module(cls):
    assert cls.__module__ == "korvane"
    assert cls.__qualname__ == cls.__name__
    assert cls.__base__ is object


@pytest.mark.parametrize(
    "cls, signature",
    [(c, "(other=None, *, capacity=0, **kwargs)") for c in MAP_CLASSES]
    + [(c, "(iterable=None, *, capacity=0)") for c in SET_CLASSES],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_class_text_signature_and_one_line_doc(cls, signature):
    assert cls.__text_signature__ == signature
    assert cls.__doc__ and "\n" not in cls.__doc__
    assert "wrapper" in cls.__doc__


def test_view_docstrings(map_class):
    keys, values, items = _views(map_class)
    assert type(values).__doc__ == "Live view over values (mirrors `dict.values()`)."
    assert "dict.keys()" in type(keys).__doc__ and "snapshot" in type(keys).__doc__
    assert "dict.items()" in type(items).__doc__ and "(k, v)" in type(items).__doc__


def test_iterator_classes_say_what_they_iterate(collection_class):
    doc = type(iter(collection_class())).__doc__
    assert "step by step" in doc and ("set" if collection_class in SET_CLASSES else "map") in doc


def test_with_options_signature(collection_class):
    assert collection_class.with_options.__text_signature__ == "($cls, capacity=0, reserve_exponent=None)"


@pytest.mark.parametrize("prop, word", [("capacity", "grows"), ("reserve_exponent", "free")])
def test_properties_have_docstrings(collection_class, prop, word):
    assert word in collection_class.__dict__[prop].__doc__


@pytest.mark.parametrize(
    "cls, abstract",
    [(c, abc.MutableMapping) for c in MAP_CLASSES] + [(c, abc.MutableSet) for c in SET_CLASSES],
    ids=lambda v: v.__name__,
)
def test_collections_are_registered(cls, abstract):
    assert issubclass(cls, abstract)
    assert isinstance(cls(), abstract)


def test_views_are_registered(map_class):
    keys, values, items = _views(map_class)
    assert isinstance(keys, abc.KeysView)
    assert isinstance(values, abc.ValuesView)
    assert isinstance(items, abc.ItemsView)
    assert not isinstance(keys, abc.ValuesView)


def test_iterators_are_instances_of_no_registered_abc(collection_class):
    iterator = iter(collection_class())
    registered = (abc.MutableMapping, abc.MutableSet, abc.KeysView, abc.ValuesView, abc.ItemsView)
    assert not any(isinstance(iterator, a) for a in registered)
    assert isinstance(iterator, abc.Iterator)


def _implementation_types():
    types = []
    for m in (korvane.ElasticHashMap(), korvane.FunnelHashMap()):
        types += [type(m.keys()), type(m.values()), type(m.items()), type(iter(m))]
    types += [type(iter(korvane.ElasticHashSet())), type(iter(korvane.FunnelHashSet()))]
    return types


@pytest.mark.parametrize("cls", list(ALL_CLASSES) + _implementation_types(), ids=lambda c: c.__qualname__)
def test_no_class_can_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", _implementation_types(), ids=lambda c: c.__qualname__)
def test_views_and_iterators_cannot_be_instantiated(cls):
    with pytest.raises(TypeError, match="cannot create"):
        cls()


def test_classes_cannot_be_changed(collection_class):
    with pytest.raises(TypeError):
        collection_class.extra = 1


@pytest.mark.free_threading
def test_import_keeps_the_gil_disabled():
    code = "import korvane, sys; assert not sys._is_gil_enabled()"
    subprocess.run([sys.executable, "-W", "error", "-c", code], check=True)


def test_reimport_reuses_the_classes():
    code = (
        "import sys, korvane\n"
        "first = korvane.ElasticHashMap\n"
        "del sys.modules['korvane'], sys.modules['korvane._korvane']\n"
        "import korvane as again\n"
        "assert again is not korvane and again._korvane is not korvane._korvane\n"
        "assert again.ElasticHashMap is first\n"
        "assert again.__all__ == ['ElasticHashMap', 'FunnelHashMap', 'ElasticHashSet', 'FunnelHashSet', 'probe_profile']\n"
    )
    subprocess.run([sys.executable, "-W", "error", "-c", code], check=True)


def _internal_failure():
    """Executes the extension into a fresh module whose __all__ is a tuple:
    the append to __all__ that module execution counts on fails, a broken
    invariant of the module's own setup that no collection call can reach."""
    name = "korvane._korvane" if hasattr(korvane, "__path__") else "korvane"
    spec = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(spec)
    module.__all__ = ()
    with pytest.raises(BaseException) as caught:
        spec.loader.exec_module(module)
    return caught.value


def test_internal_failure_derives_directly_from_base_exception():
    failure = _internal_failure()
    cls = type(failure)
    assert cls.__bases__ == (BaseException,)
    assert not isinstance(failure, Exception)
    assert failure.args == ("could not append __name__ to __all__",)
    assert cls.__module__ == "korvane" and not hasattr(korvane, cls.__name__)


def test_internal_failure_class_is_created_once():
    assert type(_internal_failure()) is type(_internal_failure())


def test_internal_failure_writes_a_diagnostic(capsys):
    _internal_failure()
    err = capsys.readouterr().err
    assert "could not append __name__ to __all__" in err and "thread" in err
    assert re.search(r"\.[ch]pp:\d+ in ", err)
