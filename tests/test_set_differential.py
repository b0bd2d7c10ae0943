"""Differential test: long random sequences of set operations, in-place
algebra included, run on an ElasticHashSet and a FunnelHashSet, each beside
a built-in set that serves as its model; contents are compared after every
step. Elements are small ints, short strings and a class whose instances
collide with each other and with the ints."""

import operator

from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

import korvane

from support import Colliding, other_engine

ES, FS = korvane.ElasticHashSet, korvane.FunnelHashSet


elements = st.one_of(
    st.integers(-20, 20),  # -1 and -2 share a hash
    st.text(alphabet="abc", max_size=2),
    st.builds(Colliding, st.integers(0, 12)),
)
element_lists = st.lists(elements, max_size=12)
operand_kinds = st.sampled_from(["list", "same-class", "other-engine", "builtin-set", "generator"])

NEW_SET_METHODS = ["union", "intersection", "difference", "symmetric_difference"]
UPDATE_METHODS = ["update", "intersection_update", "difference_update", "symmetric_difference_update"]
OPERATORS = [operator.or_, operator.and_, operator.sub, operator.xor]
IN_PLACE_OPERATORS = [operator.ior, operator.iand, operator.isub, operator.ixor]


def make_operand(cls, kind, items):
    if kind == "list":
        return list(items)
    if kind == "same-class":
        return cls(items)
    if kind == "other-engine":
        return other_engine(cls)(items)
    if kind == "builtin-set":
        return set(items)
    return (x for x in items)


class SetsBesideBuiltinSets(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.pairs = [(ES(), set()), (FS(), set())]

    def each(self, step):
        """Runs step(collection, model) on every pair; a step may return a
        replacement pair."""
        self.pairs = [step(s, model) or (s, model) for s, model in self.pairs]

    # ---- Elements --------------------------------------------------------------

    @rule(x=elements)
    def add(self, x):
        def step(s, model):
            s.add(x)
            model.add(x)

        self.each(step)

    @rule(x=elements)
    def discard(self, x):
        def step(s, model):
            s.discard(x)
            model.discard(x)

        self.each(step)

    @rule(x=elements)
    def remove(self, x):
        def step(s, model):
            try:
                s.remove(x)
            except KeyError as error:
                assert x not in model and error.args == (x,)
            else:
                model.remove(x)

        self.each(step)

    @rule()
    def pop(self):
        def step(s, model):
            if not model:
                assert len(s) == 0
                return
            first = next(iter(s))
            assert s.pop() is first
            model.remove(first)

        self.each(step)

    @rule(start=st.integers(100, 2000), count=st.integers(0, 400))
    def add_block(self, start, count):
        def step(s, model):
            s.update(range(start, start + count))
            model.update(range(start, start + count))

        self.each(step)

    @rule(start=st.integers(100, 2000), count=st.integers(0, 400))
    def remove_block(self, start, count):
        def step(s, model):
            s.difference_update(range(start, start + count))
            model.difference_update(range(start, start + count))

        self.each(step)

    @rule()
    def clear(self):
        def step(s, model):
            s.clear()
            model.clear()

        self.each(step)

    @rule()
    def copy(self):
        def step(s, model):
            c = s.copy()
            assert type(c) is type(s)
            return c, model

        self.each(step)

    # ---- Algebra ---------------------------------------------------------------

    @rule(method=st.sampled_from(NEW_SET_METHODS), kind=operand_kinds, items=element_lists)
    def new_set_method(self, method, kind, items):
        def step(s, model):
            result = getattr(s, method)(make_operand(type(s), kind, items))
            assert type(result) is type(s)
            assert set(result) == getattr(model, method)(items)

        self.each(step)

    @rule(method=st.sampled_from(UPDATE_METHODS), kind=operand_kinds, items=element_lists)
    def update_method(self, method, kind, items):
        def step(s, model):
            assert getattr(s, method)(make_operand(type(s), kind, items)) is None
            getattr(model, method)(items)

        self.each(step)

    @rule(
        method=st.sampled_from(UPDATE_METHODS[:3]),
        kinds=st.lists(operand_kinds, min_size=2, max_size=3),
        operands=st.lists(element_lists, min_size=3, max_size=3),
    )
    def update_with_several_operands(self, method, kinds, operands):
        def step(s, model):
            getattr(s, method)(*(make_operand(type(s), k, items) for k, items in zip(kinds, operands)))
            getattr(model, method)(*operands[: len(kinds)])

        self.each(step)

    @rule(op=st.sampled_from(OPERATORS), kind=operand_kinds, items=element_lists, reflected=st.booleans())
    def plain_operator(self, op, kind, items, reflected):
        def step(s, model):
            operand = make_operand(type(s), kind, items)
            if reflected:
                result, expected = op(operand, s), op(set(items), model)
            else:
                result, expected = op(s, operand), op(model, set(items))
            assert set(result) == expected

        self.each(step)

    @rule(op=st.sampled_from(IN_PLACE_OPERATORS), kind=operand_kinds, items=element_lists)
    def in_place_operator(self, op, kind, items):
        def step(s, model):
            assert op(s, make_operand(type(s), kind, items)) is s
            return s, op(model, set(items))

        self.each(step)

    @rule(kind=operand_kinds, items=element_lists)
    def relations(self, kind, items):
        def step(s, model):
            for method in ("issubset", "issuperset", "isdisjoint"):
                assert getattr(s, method)(make_operand(type(s), kind, items)) is getattr(model, method)(items)
            set_like = kind not in ("list", "generator")
            assert (s == make_operand(type(s), kind, items)) is (set_like and model == set(items))

        self.each(step)

    # ---- The check after every step -----------------------------------------------

    @invariant()
    def tables_are_consistent(self):
        # Only a checked build has the check; the release build skips it.
        for s, _ in self.pairs:
            check = getattr(s, "_check_consistency", None)
            if check is not None:
                check()

    @invariant()
    def contents_agree(self):
        for s, model in self.pairs:
            assert len(s) == len(model)
            assert set(s) == model
            assert all(x in s for x in model)
            assert s == model


TestSetsBesideBuiltinSets = SetsBesideBuiltinSets.TestCase
TestSetsBesideBuiltinSets.settings = settings(max_examples=150, stateful_step_count=50, deadline=None)
