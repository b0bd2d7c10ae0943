"""Shared fixtures: the collection classes, grouped by kind, and a marker for
tests that only mean something when threads really run in parallel."""

import sys

import pytest

import korvane

MAP_CLASSES = (korvane.ElasticHashMap, korvane.FunnelHashMap)
SET_CLASSES = (korvane.ElasticHashSet, korvane.FunnelHashSet)
ALL_CLASSES = MAP_CLASSES + SET_CLASSES

FREE_THREADED = not getattr(sys, "_is_gil_enabled", lambda: True)()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "free_threading: needs a free-threaded interpreter running without the GIL"
    )


def pytest_collection_modifyitems(config, items):
    if FREE_THREADED:
        return
    skip = pytest.mark.skip(reason="needs a free-threaded interpreter running without the GIL")
    for item in items:
        if "free_threading" in item.keywords:
            item.add_marker(skip)


def _name(cls):
    return cls.__name__


@pytest.fixture(params=MAP_CLASSES, ids=_name)
def map_class(request):
    return request.param


@pytest.fixture(params=SET_CLASSES, ids=_name)
def set_class(request):
    return request.param


@pytest.fixture(params=ALL_CLASSES, ids=_name)
def collection_class(request):
    return request.param
