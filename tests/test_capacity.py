"""`capacity`: the number of entries a table holds before it grows, for the
requested capacities and reserve exponents of both engines."""

import pytest

import korvane
from conftest import ALL_CLASSES

EM, FM = korvane.ElasticHashMap, korvane.FunnelHashMap
ES, FS = korvane.ElasticHashSet, korvane.FunnelHashSet


def internal_failure_class():
    try:
        EM(capacity=2**40)
    except BaseException as failure:  # noqa: BLE001 - the class is what we want
        return type(failure)
    raise AssertionError("expected an internal failure")


InternalFailure = internal_failure_class()


@pytest.mark.parametrize(
    "cls, requested, capacity",
    [
        (EM, 0, 0),
        (EM, 1, 14),
        (EM, 14, 14),
        (EM, 15, 28),
        (EM, 100, 112),
        (ES, 100, 112),
        (FM, 0, 0),
        (FM, 1, 126),
        (FM, 126, 126),
        (FM, 127, 127),
        (FM, 1000, 1000),
        (FS, 1000, 1000),
    ],
)
def test_capacity_for_a_requested_capacity(cls, requested, capacity):
    assert cls(capacity=requested).capacity == capacity
    assert cls.with_options(requested).capacity == capacity


@pytest.mark.parametrize("cls, capacity", [(EM, 14), (FM, 126)])
def test_first_insertion_into_an_empty_map(cls, capacity):
    m = cls()
    assert m.capacity == 0
    m["k"] = 1
    assert m.capacity == capacity


def test_funnel_growth_past_its_limit():
    m = FM()
    for i in range(126):
        m[i] = i
    assert m.capacity == 126
    m[126] = 126
    assert m.capacity == 301
    assert all(m[i] == i for i in range(127))


def test_elastic_growth_doubles():
    m = EM()
    for i in range(15):
        m[i] = i
    assert m.capacity == 28
    assert len(m) == 15


@pytest.mark.parametrize("exponent, capacity", [(3, 126), (4, 323), (5, 665)])
def test_funnel_capacity_for_one_entry_by_exponent(exponent, capacity):
    # 144, 344 and 686 slots less their reserve.
    assert FM.with_options(1, exponent).capacity == capacity


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda c: c.__name__)
def test_reserve_exponent_zero_is_refused(cls):
    with pytest.raises(ValueError, match="^reserve exponent must be positive$"):
        cls.with_options(reserve_exponent=0)


@pytest.mark.parametrize("cls", [FM, FS], ids=lambda c: c.__name__)
@pytest.mark.parametrize("exponent", [1, 2])
def test_funnel_reserve_must_be_at_most_an_eighth(cls, exponent):
    with pytest.raises(ValueError) as caught:
        cls.with_options(reserve_exponent=exponent)
    assert str(caught.value) == "Funnel reserve must be at most 1/8 (reserve_exponent >= 3)"


@pytest.mark.parametrize("cls", [EM, ES], ids=lambda c: c.__name__)
@pytest.mark.parametrize("exponent, capacity", [(1, 16), (2, 24), (3, 28), (64, 16), (1000, 16)])
def test_elastic_accepts_any_positive_exponent(cls, exponent, capacity):
    # 32 slots for exponents up to 3, 16 once the reserve leaves every slot usable.
    assert cls.with_options(16, exponent).capacity == capacity


def test_none_exponent_means_three(collection_class):
    assert collection_class.with_options(100, None).capacity == collection_class(capacity=100).capacity


def test_elastic_constructor_overflow():
    with pytest.raises(InternalFailure) as caught:
        EM(capacity=2**40)
    assert caught.value.args == ("capacity overflow",)


@pytest.mark.parametrize("cls", [EM, ES], ids=lambda c: c.__name__)
def test_elastic_with_options_overflow(cls):
    with pytest.raises(InternalFailure) as caught:
        cls.with_options(2**40)
    assert caught.value.args == ("invalid map construction: capacity overflow",)


def test_funnel_constructor_overflow():
    with pytest.raises(InternalFailure) as caught:
        FM(capacity=2**64 - 1)
    assert caught.value.args == ("invalid Funnel construction: capacity overflow",)


def test_funnel_without_reserve_cannot_be_laid_out():
    with pytest.raises(InternalFailure) as caught:
        FM.with_options(1, 64)
    assert caught.value.args == ("invalid map construction: capacity overflow",)


def test_funnel_without_reserve_fails_on_first_insertion():
    m = FM.with_options(0, 64)
    assert m.capacity == 0
    with pytest.raises(InternalFailure) as caught:
        m["k"] = 1
    assert caught.value.args == ("capacity overflow",)
    # The failed insertion changed nothing and released its borrow.
    assert len(m) == 0 and "k" not in m
