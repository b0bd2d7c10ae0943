"""_repr_pretty_, the form IPython and Jupyter show: the contents laid out as
IPython lays out a dict or a set, through a printer that records what it is
told (IPython is not among the test requirements); cycles print as
Name({...}); a printer's entry limit cuts the list short; a collection changed
while printed raises as its iterator does."""

import pytest

from conftest import MAP_CLASSES


class Printer:
    """The part of IPython's RepresentationPrinter that _repr_pretty_ uses:
    text, breakable, begin_group, end_group, pretty and max_seq_length. It
    renders every breakable as one space and records each call."""

    def __init__(self, max_seq_length=1000):
        self.max_seq_length = max_seq_length
        self.output = []
        self.calls = []
        self.stack = []

    def text(self, text):
        self.calls.append(("text", text))
        self.output.append(text)

    def breakable(self, sep=" "):
        self.calls.append(("breakable",))
        self.output.append(sep)

    def begin_group(self, indent=0, open=""):
        self.calls.append(("begin_group", indent, open))
        self.output.append(open)

    def end_group(self, dedent=0, close=""):
        self.calls.append(("end_group", dedent, close))
        self.output.append(close)

    def pretty(self, obj):
        # As IPython does: an object already being printed further up is a
        # cycle; _repr_pretty_ is looked up on the type.
        cycle = id(obj) in self.stack
        self.stack.append(id(obj))
        try:
            method = getattr(type(obj), "_repr_pretty_", None)
            if method is not None:
                method(obj, self, cycle)
            else:
                self.text(repr(obj))
        finally:
            self.stack.pop()

    def render(self, obj):
        self.pretty(obj)
        return "".join(self.output)


def test_a_map_prints_its_items_in_its_own_order(map_class):
    m = map_class({"a": 1, "b": [2, 3], 4: None})
    expected = ", ".join(f"{k!r}: {v!r}" for k, v in m.items())
    printer = Printer()
    assert printer.render(m) == f"{map_class.__name__}({{{expected}}})"
    # Grouped as IPython groups a dict, indented past the opening.
    indent = len(map_class.__name__) + 2
    assert printer.calls[0] == ("begin_group", indent, f"{map_class.__name__}({{")
    assert printer.calls[-1] == ("end_group", indent, "})")
    assert printer.calls.count(("breakable",)) == 2


def test_a_set_prints_sorted_when_its_elements_sort(set_class):
    assert Printer().render(set_class([3, 1, 2])) == f"{set_class.__name__}({{1, 2, 3}})"
    mixed = set_class([1, "a"])
    text = Printer().render(mixed)
    assert text in (f"{set_class.__name__}({{1, 'a'}})", f"{set_class.__name__}({{'a', 1}})")


def test_an_empty_collection(collection_class):
    assert Printer().render(collection_class()) == f"{collection_class.__name__}()"


def test_values_are_printed_by_the_printer(map_class):
    inner = map_class({1: 2})
    outer = map_class({"inner": inner})
    assert Printer().render(outer) == f"{map_class.__name__}({{'inner': {map_class.__name__}({{1: 2}})}})"


class Node:
    """Hashable by identity and pointing back at the set that holds it."""

    def __init__(self):
        self.owner = None

    def _repr_pretty_(self, p, cycle):
        p.text("Node(")
        p.pretty(self.owner)
        p.text(")")


def test_a_map_that_contains_itself(map_class):
    m = map_class()
    m["self"] = m
    assert Printer().render(m) == f"{map_class.__name__}({{'self': {map_class.__name__}({{...}})}})"


def test_a_set_whose_element_refers_to_it(set_class):
    s = set_class()
    node = Node()
    node.owner = s
    s.add(node)
    assert Printer().render(s) == f"{set_class.__name__}({{Node({set_class.__name__}({{...}}))}})"


@pytest.mark.parametrize("limit, shown", [(3, 3), (10, 10), (11, 10), (0, 10)])
def test_the_printer_limit_cuts_the_entries_short(collection_class, limit, shown):
    if collection_class in MAP_CLASSES:
        collection = collection_class({i: i for i in range(10)})
    else:
        collection = collection_class(range(10))
    text = Printer(max_seq_length=limit).render(collection)
    body = text[len(collection_class.__name__) + 2:-2].split(", ")
    if shown < 10:
        assert body[-1] == "..." and len(body) == shown + 1
    else:
        assert "..." not in body and len(body) == 10


class Grower:
    """A value whose printing adds a key to the map that holds it."""

    def __init__(self, owner):
        self.owner = owner

    def _repr_pretty_(self, p, cycle):
        self.owner[object()] = None
        p.text("Grower")


def test_a_map_changed_while_printed_raises(map_class):
    m = map_class({i: i for i in range(5)})
    m["grower"] = Grower(m)
    m.update({i: i for i in range(5, 10)})
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        Printer().render(m)


def test_a_printer_that_fails_is_reported(collection_class):
    class Broken(Printer):
        def breakable(self, sep=" "):
            raise ValueError("no room")

    collection = collection_class({1: 1, 2: 2} if collection_class in MAP_CLASSES else [1, 2])
    with pytest.raises(ValueError, match="no room"):
        Broken().render(collection)
