"""Element-pair and per-atom-radius neighbour lists: each is the scalar search at
its largest cutoff with the non-qualifying records removed, in the same order."""

from __future__ import annotations

import itertools
import math

import numpy as np
import pytest

from velkor._pairscan import primitive_neighbor_list_dict_rs as nl_dict
from velkor._pairscan import primitive_neighbor_list_radii_rs as nl_radii
from velkor._pairscan import primitive_neighbor_list_rs as nl

from support import raises_exactly, raises_internal_error

PBC = (True, True, True)
BIG = np.eye(3) * 20.0


def filtered(result, keep):
    """The records of `result` for which keep(i, j, d) holds, in order."""
    i, j, d, D, S = result
    mask = np.array([keep(a, b, c) for a, b, c in zip(i.tolist(), j.tolist(), d.tolist())], dtype=bool)
    return tuple(x[mask] if len(x) else x for x in result)


def assert_same(got, want):
    for a, b in zip(got, want):
        assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)


def empty_check(result):
    assert [a.shape for a in result] == [(0,), (0,), (0,), (0, 3), (0, 3)]
    assert [a.dtype for a in result] == [np.int64, np.int64, np.float64, np.float64, np.int64]


def random_system(seed, n=30):
    rng = np.random.default_rng(seed)
    cell = np.diag(rng.uniform(4, 9, 3)) + rng.uniform(-1, 1, (3, 3))
    positions = rng.uniform(-0.1, 1.1, (n, 3)) @ cell
    pbc = tuple(bool(v) for v in rng.integers(0, 2, 3))
    return rng, cell, positions, pbc


# ---------------------------------------------------------------------------
# Element-pair cutoffs
# ---------------------------------------------------------------------------

def dict_reference(pbc, cell, positions, numbers, zi, zj, values, self_interaction=False):
    table = {}
    for a, b, c in zip(zi, zj, values):
        table[(a, b)] = c
        table[(b, a)] = c
    finite = [v for v in values if not math.isnan(v)]
    search = max(finite) if finite else -math.inf
    if search <= 0:
        return None
    full = nl(pbc, cell, positions, search, self_interaction)
    return filtered(full, lambda i, j, d: table.get((numbers[i], numbers[j]), math.nan) > d)


@pytest.mark.parametrize("seed", range(10))
def test_dict_equals_filtered_scalar_search(seed):
    rng, cell, positions, pbc = random_system(seed)
    numbers = rng.choice([1, 8, 26, 300], len(positions)).astype(np.int64)
    keys = list(itertools.combinations_with_replacement([1, 8, 26, 300, 5], 2))
    rng.shuffle(keys)
    keys = keys[: rng.integers(1, len(keys))]
    zi = [a for a, _ in keys] + [8]
    zj = [b for _, b in keys] + [1]
    values = list(rng.choice([0.0, 1.5, 2.5, 4.0, math.nan, -1.0], len(zi)))
    self_interaction = bool(seed % 2)
    got = nl_dict(pbc, cell, positions, numbers, zi, zj, values, self_interaction)
    want = dict_reference(pbc, cell, positions, numbers.tolist(), zi, zj, values, self_interaction)
    if want is None:
        empty_check(got)
    else:
        assert_same(got, want)


def test_dict_pairs_only_listed_elements_in_both_orders():
    positions = np.array([[0.0, 0, 0], [1.0, 0, 0], [0.0, 1.1, 0], [1.0, 1.1, 0]])
    numbers = np.array([8, 1, 8, 1])
    i, j, d, _, _ = nl_dict([False] * 3, BIG, positions, numbers, [1], [8], [1.2])
    assert sorted(zip(i.tolist(), j.tolist())) == [(0, 1), (1, 0), (2, 3), (3, 2)]
    assert (d == 1.0).all()


def test_dict_last_entry_naming_a_pair_wins_in_either_order():
    positions = np.array([[0.0, 0, 0], [1.0, 0, 0]])
    numbers = np.array([1, 8])
    assert len(nl_dict(PBC, BIG, positions, numbers, [1, 8], [8, 1], [1.2, 0.9])[0]) == 0
    assert len(nl_dict(PBC, BIG, positions, numbers, [8, 1], [1, 8], [0.9, 1.2])[0]) == 2
    # strict: a distance equal to its pair's cutoff is excluded
    assert len(nl_dict(PBC, BIG, positions, numbers, [1], [8], [1.0])[0]) == 0


def test_dict_self_pairs_need_an_entry_for_the_element_with_itself():
    positions = np.array([[0.0, 0, 0], [5.0, 0, 0]])
    numbers = np.array([6, 8])
    i, j, _, _, S = nl_dict(PBC, BIG, positions, numbers, [6, 6], [8, 6], [1.0, 0.5], True)
    assert list(zip(i.tolist(), j.tolist())) == [(0, 0)] and (S == 0).all()


@pytest.mark.parametrize(
    "values",
    [[], [math.nan], [math.nan, math.nan], [-1.0], [0.0, -2.0], [-math.inf]],
)
def test_dict_without_a_usable_cutoff_is_empty(values):
    positions = np.zeros((3, 3))
    zi = [1] * len(values)
    empty_check(nl_dict(PBC, BIG, positions, np.ones(3, np.int64), zi, zi, values, True))


def test_dict_empty_values_look_at_nothing_else():
    # singular cell, mismatched lists, too short numbers: nothing raises
    empty_check(nl_dict(PBC, np.zeros((3, 3)), np.zeros((4, 3)), np.zeros(0, np.int64), [1, 2, 3], [], []))


def test_dict_still_checks_the_cell_when_no_record_can_qualify():
    for values in ([math.nan], [-1.0], [0.0]):
        with pytest.raises(ValueError, match="Cell matrix is singular"):
            nl_dict(PBC, np.zeros((3, 3)), np.zeros((2, 3)), np.ones(2, np.int64), [1], [1], values)


def test_dict_extra_values_widen_the_search_only():
    rng, cell, positions, pbc = random_system(3)
    numbers = rng.choice([1, 8], len(positions))
    base = nl_dict(pbc, cell, positions, numbers, [1, 8], [8, 8], [1.5, 2.5])
    # Below the minimum bin edge of 3 the walk is the same, so is the order.
    assert_same(nl_dict(pbc, cell, positions, numbers, [1, 8], [8, 8, 9], [1.5, 2.5, 2.9, math.nan]), base)
    # A wider search bins differently: the same records, walked in another order.
    wider = nl_dict(pbc, cell, positions, numbers, [1, 8], [8, 8, 9], [1.5, 2.5, 4.5, math.nan])
    key = lambda r: [(a, b, tuple(s)) for a, b, s in zip(r[0].tolist(), r[1].tolist(), r[4].tolist())]
    assert sorted(key(wider)) == sorted(key(base)) and len(key(base)) > 0


def test_dict_numbers_longer_than_the_atoms_and_short_ones_failing_only_when_needed(capsys):
    positions = np.array([[0.0, 0, 0], [1.0, 0, 0], [10.0, 10, 10]])
    numbers = np.array([1, 1, 1, 99, 99], dtype=np.int64)
    want = nl_dict([False] * 3, BIG, positions, numbers[:3], [1], [1], [1.5])
    assert_same(nl_dict([False] * 3, BIG, positions, numbers, [1], [1], [1.5]), want)
    # atom 2 has no number but is in no pair: fine
    assert_same(nl_dict([False] * 3, BIG, positions, numbers[:2], [1], [1], [1.5]), want)
    raises_internal_error(nl_dict, [False] * 3, BIG, positions, numbers[:1], [1], [1], [1.5])


@pytest.mark.parametrize(("zi", "zj", "values"), [([1, 8], [1], [1.0, 1.0]), ([1, 8], [1, 8], [1.0])])
def test_dict_key_lists_shorter_than_zi_are_internal_errors(zi, zj, values, capsys):
    raises_internal_error(nl_dict, PBC, BIG, np.zeros((2, 3)), np.ones(2, np.int64), zi, zj, values)


def test_dict_accepts_any_integer_and_float_sequences():
    positions = np.array([[0.0, 0, 0], [1.0, 0, 0]])
    numbers = np.array([1, 8])
    want = nl_dict(PBC, BIG, positions, numbers, [1], [8], [1.2])
    for zi, zj, values in [((1,), (8,), (1.2,)), (np.array([1]), np.array([8]), np.array([1.2])),
                           (range(1, 2), [np.int32(8)], [np.float32(1.2)])]:
        got = nl_dict(PBC, BIG, positions, numbers, zi, zj, values)
        assert got[0].tolist() == want[0].tolist()


@pytest.mark.parametrize(
    ("arg", "value", "exc_type", "message"),
    [
        ("numbers", [1, 8], TypeError, "argument 'numbers': 'list' object cannot be converted to 'ndarray[int64, 1-D]'"),
        ("numbers", np.array([1, 8], np.int32), TypeError,
         "argument 'numbers': 'ndarray' object cannot be converted to 'ndarray[int64, 1-D]'"),
        ("zi_keys", "18", TypeError, "argument 'zi_keys': a str cannot be taken as a list of items"),
        ("zi_keys", 1, TypeError, "argument 'zi_keys': 'int' object cannot be converted to 'Sequence'"),
        ("zj_keys", [1.5], TypeError, "argument 'zj_keys': 'float' object cannot be interpreted as an integer"),
        ("zj_keys", [2**63], OverflowError, "Python int too large to convert to C long"),
        ("cutoff_vals", ["x"], TypeError, "argument 'cutoff_vals': must be real number, not str"),
    ],
)
def test_dict_argument_errors(arg, value, exc_type, message):
    kwargs = dict(pbc=PBC, cell=BIG, positions=np.zeros((2, 3)), numbers=np.array([1, 8]), zi_keys=[1],
                  zj_keys=[8], cutoff_vals=[1.2])
    kwargs[arg] = value
    raises_exactly(exc_type, message, nl_dict, **kwargs)


def test_dict_missing_arguments_message():
    with pytest.raises(TypeError) as info:
        nl_dict(PBC)
    assert str(info.value) == (
        "primitive_neighbor_list_dict_rs() missing 6 required positional arguments: "
        "'cell', 'positions', 'numbers', 'zi_keys', 'zj_keys', and 'cutoff_vals'"
    )


def test_dict_infinite_cutoff():
    positions = np.array([[0.0, 0, 0], [1e100, 0, 0], [2.0, 0, 0]])
    numbers = np.array([1, 1, 2])
    i, j, *_ = nl_dict([False] * 3, BIG, positions, numbers, [1, 1], [1, 2], [math.inf, 0.5])
    assert sorted(zip(i.tolist(), j.tolist())) == [(0, 1), (1, 0)]
    with pytest.raises(ValueError, match="cutoff too large for the cell along periodic axis"):
        nl_dict(PBC, BIG, positions, numbers, [1], [1], [math.inf])


# ---------------------------------------------------------------------------
# Per-atom radii
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(10))
def test_radii_equal_filtered_scalar_search(seed):
    rng, cell, positions, pbc = random_system(100 + seed)
    n = len(positions)
    radii = rng.choice([0.0, 0.3, 0.8, 1.2, 2.0, math.nan, -0.5], n + int(rng.integers(0, 3)))
    self_interaction = bool(seed % 2)
    got = nl_radii(pbc, cell, positions, radii, self_interaction)
    finite = radii[~np.isnan(radii)]
    g = finite.max() if len(finite) else -math.inf
    if not g + g > 0:
        empty_check(got)
        return
    full = nl(pbc, cell, positions, g + g, self_interaction)
    assert_same(got, filtered(full, lambda i, j, d: radii[i] + radii[j] > d))


@pytest.mark.parametrize(
    ("radii", "pairs"),
    [
        ([0.6, 0.5], 2),
        ([0.5, 0.5], 0),  # 1.0 < 1.0 is false
        ([math.nan, 5.0], 0),
        ([-1.0, 3.0], 2),  # negative radii are not rejected: the sum decides
        ([0.0, 0.0], 0),
        ([math.inf, 0.1], None),
    ],
)
def test_radii_pair_rule(radii, pairs):
    positions = np.array([[0.0, 0, 0], [1.0, 0, 0]])
    if pairs is None:
        assert len(nl_radii([False] * 3, BIG, positions, np.array(radii))[0]) == 2
        with pytest.raises(ValueError, match="cutoff too large"):
            nl_radii(PBC, BIG, positions, np.array(radii))
        return
    assert len(nl_radii(PBC, BIG, positions, np.array(radii))[0]) == pairs


def test_a_large_radius_widens_the_search_but_not_other_tests():
    positions = np.array([[0.0, 0, 0], [3.0, 0, 0], [3.5, 0, 0]])
    i, j, *_ = nl_radii([False] * 3, BIG, positions, np.array([2.0, 0.1, 0.1]))
    assert (1, 2) not in set(zip(i.tolist(), j.tolist()))
    assert len(i) == 0
    i, j, *_ = nl_radii([False] * 3, BIG, positions, np.array([2.0, 1.1, 0.1]))
    assert sorted(zip(i.tolist(), j.tolist())) == [(0, 1), (1, 0), (1, 2), (2, 1)]


def test_radii_self_pairs_need_a_positive_radius():
    positions = np.array([[0.0, 0, 0], [9.0, 0, 0]])
    i, *_ = nl_radii(PBC, BIG, positions, np.array([0.5, 0.0]), True)
    assert i.tolist() == [0]


def test_radii_empty_and_short_arrays(capsys):
    empty_check(nl_radii(PBC, np.zeros((3, 3)), np.zeros((4, 3)), np.zeros(0)))
    for radii in (np.array([math.nan, math.nan]), np.array([-1.0, -2.0])):
        empty_check(nl_radii(PBC, BIG, np.zeros((2, 3)), radii))
        with pytest.raises(ValueError, match="Cell matrix is singular"):
            nl_radii(PBC, np.zeros((3, 3)), np.zeros((2, 3)), radii)
    positions = np.array([[0.0, 0, 0], [1.0, 0, 0], [10.0, 0, 0]])
    long = nl_radii([False] * 3, BIG, positions, np.array([1.0, 1.0, 1.0, 7.0, 7.0]))
    assert sorted(zip(long[0].tolist(), long[1].tolist())) == [(0, 1), (1, 0)]
    raises_internal_error(nl_radii, [False] * 3, BIG, positions, np.array([1.0]))


def test_radii_any_stride_and_argument_errors():
    positions = np.array([[0.0, 0, 0], [1.0, 0, 0]])
    strided = np.array([0.6, 99.0, 0.5, 99.0])[::2]
    assert len(nl_radii(PBC, BIG, positions, strided)[0]) == 2
    assert len(nl_radii(PBC, BIG, positions, np.array([0.5, 99.0, 0.6])[::-2])[0]) == 2
    for bad, label in [([0.6, 0.5], "list"), (np.array([0.6, 0.5], np.float32), "ndarray"),
                       (np.array([[0.6, 0.5]]), "ndarray")]:
        with pytest.raises(TypeError) as info:
            nl_radii(PBC, BIG, positions, bad)
        assert str(info.value) == f"argument 'radii': '{label}' object cannot be converted to 'ndarray[float64, 1-D]'"


@pytest.mark.parametrize("pbc", [(True, True, True), (True, True, False), (False, False, False)])
def test_variants_on_larger_systems_equal_the_filtered_scalar_search(pbc):
    # Enough atoms for many bins, with some atoms outside the cell.
    rng = np.random.default_rng(sum(pbc))
    cell = np.array([[14.0, 0.0, 0.0], [2.0, 13.0, 0.0], [-1.0, 1.5, 15.0]])
    positions = rng.uniform(-0.2, 1.2, (400, 3)) @ cell
    numbers = rng.choice([1, 6, 8], len(positions)).astype(np.int64)
    zi, zj, values = [1, 6, 8, 6], [8, 6, 8, 1], [1.9, 3.4, 3.1, 2.2]
    table = {}
    for a, b, c in zip(zi, zj, values):
        table[(a, b)] = table[(b, a)] = c
    full = nl(pbc, cell, positions, 3.4, True)
    want = filtered(full, lambda i, j, d: table.get((numbers[i], numbers[j]), math.nan) > d)
    assert 0 < len(want[0]) < len(full[0])
    assert_same(nl_dict(pbc, cell, positions, numbers, zi, zj, values, True), want)
    radii = rng.uniform(0.3, 1.7, len(positions))
    full = nl(pbc, cell, positions, 2 * radii.max(), True)
    want = filtered(full, lambda i, j, d: radii[i] + radii[j] > d)
    assert 0 < len(want[0]) < len(full[0])
    assert_same(nl_radii(pbc, cell, positions, radii, True), want)
