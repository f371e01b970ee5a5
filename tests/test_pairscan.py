"""The scalar-cutoff neighbour list: results, order, layouts and failures."""

from __future__ import annotations

import itertools
import math

import numpy as np
import pytest

from neighbor_reference import as_records, brute_force, cell_list_in_python
from support import raises_internal_error

from velkor._pairscan import primitive_neighbor_list_rs as nl

PBC_ALL = list(itertools.product([False, True], repeat=3))


def random_cell(rng, skew=0.4):
    """A random triclinic cell with edges of 2-8 and a positive determinant."""
    while True:
        a = np.diag(rng.uniform(2.0, 8.0, 3)) + rng.uniform(-skew, skew, (3, 3)) * rng.uniform(2.0, 6.0)
        if np.linalg.det(a) > 1.0:
            return a


def random_system(seed, n_max=25):
    rng = np.random.default_rng(seed)
    cell = random_cell(rng)
    n = int(rng.integers(1, n_max))
    scaled = bool(rng.integers(0, 2))
    frac = rng.uniform(-0.3, 1.3, (n, 3))  # some atoms outside the cell
    positions = frac if scaled else frac @ cell
    cutoff = float(rng.choice([0.7, 1.5, 2.9, 3.0, 4.5, 9.0]))  # up to larger than the cell
    return cell, positions, cutoff, scaled


def check_against_brute_force(result, pbc, cell, positions, cutoff, self_interaction, scaled):
    got = as_records(result)
    want = brute_force(pbc, cell, positions, cutoff, self_interaction, scaled)
    assert got.keys() == want.keys()
    for key, (d, D) in want.items():
        assert got[key] == (d, D), key  # bit for bit


def test_output_types_and_empty_shapes():
    for positions in (np.zeros((0, 3)), np.zeros((0, 7))):
        # No atoms: nothing else is looked at, not even a singular or tiny cell.
        for cell in (np.zeros((3, 3)), np.zeros((1, 1))):
            i, j, d, D, S = nl([True] * 3, cell, positions, -5.0, max_nbins=0)
            assert [a.shape for a in (i, j, d, D, S)] == [(0,), (0,), (0,), (0, 3), (0, 3)]
            assert [a.dtype for a in (i, j, d, D, S)] == [np.int64, np.int64, np.float64, np.float64, np.int64]
    i, j, d, D, S = nl([True] * 3, np.eye(3) * 10, np.array([[0.0, 0, 0], [5.0, 5, 5]]), 1.0)
    assert [a.shape for a in (i, j, d, D, S)] == [(0,), (0,), (0,), (0, 3), (0, 3)]
    assert [a.dtype for a in (i, j, d, D, S)] == [np.int64, np.int64, np.float64, np.float64, np.int64]


def test_result_arrays_own_their_memory():
    cell = np.eye(3) * 2.0
    result = nl([True] * 3, cell, np.zeros((1, 3)), 2.5)
    for a in result:
        assert a.flags.c_contiguous and a.flags.writeable and a.flags.aligned
        assert not a.flags.owndata and type(a.base).__name__ == "_OutputBuffer"
    result[0][:] = 99
    again = nl([True] * 3, cell, np.zeros((1, 3)), 2.5)
    assert (again[0] == 0).all()


def test_single_atom_in_small_periodic_cell_sees_its_six_images():
    i, j, d, D, S = nl((True, True, True), np.eye(3) * 2.0, np.zeros((1, 3)), 2.5)
    assert (i == 0).all() and (j == 0).all() and (d == 2.0).all()
    assert sorted(map(tuple, S)) == sorted(
        [(0, 0, -1), (0, 0, 1), (0, -1, 0), (0, 1, 0), (-1, 0, 0), (1, 0, 0)]
    )
    np.testing.assert_array_equal(D, S * 2.0)
    records = as_records(nl((True, True, True), np.eye(3) * 2.0, np.zeros((1, 3)), 2.5, True))
    assert records[(0, 0, (0, 0, 0))] == (0.0, (0.0, 0.0, 0.0)) and len(records) == 7


@pytest.mark.parametrize("pbc", PBC_ALL)
@pytest.mark.parametrize("seed", range(12))
def test_matches_brute_force(pbc, seed):
    cell, positions, cutoff, scaled = random_system(seed * 8 + sum(pbc))
    for self_interaction in (False, True):
        result = nl(pbc, cell, positions, cutoff, self_interaction, scaled)
        check_against_brute_force(result, pbc, cell, positions, cutoff, self_interaction, scaled)


@pytest.mark.parametrize("seed", range(40))
def test_order_follows_the_cell_list_walk(seed):
    rng = np.random.default_rng(1000 + seed)
    cell, positions, cutoff, scaled = random_system(1000 + seed, n_max=14)
    pbc = tuple(bool(v) for v in rng.integers(0, 2, 3))
    max_nbins = int(rng.choice([1, 2, 8, 1000000]))
    self_interaction = bool(rng.integers(0, 2))
    if rng.integers(0, 3) == 0:  # large cells with many bins
        cell = cell * 4.0
        positions = positions if scaled else positions * 4.0
    result = nl(pbc, cell, positions, cutoff, self_interaction, scaled, max_nbins)
    want = cell_list_in_python(pbc, cell, positions, cutoff, self_interaction, scaled, max_nbins)
    i, j, d, D, S = result
    got = [(int(i[k]), int(j[k]), float(d[k]), tuple(D[k].tolist()), tuple(S[k].tolist())) for k in range(len(i))]
    assert got == want


SMALL_CELLS = {
    "fcc primitive": (np.array([[0, 1.8075, 1.8075], [1.8075, 0, 1.8075], [1.8075, 1.8075, 0]]), np.zeros((1, 3))),
    "bcc": (np.eye(3) * 2.87, np.array([[0, 0, 0], [1.435, 1.435, 1.435]])),
    "hcp": (
        np.array([[2.51, 0, 0], [-1.255, 2.1737, 0], [0, 0, 4.07]]),
        np.array([[0, 0, 0], [0.0, 1.4491, 2.035]]),
    ),
    "fcc conventional": (np.eye(3) * 3.615, np.array([[0, 0, 0], [1.8075, 1.8075, 0], [1.8075, 0, 1.8075], [0, 1.8075, 1.8075]])),
    "triclinic with an atom on a face": (
        np.array([[3.1, 0.0, 0.0], [1.2, 2.9, 0.0], [-0.7, 0.4, 3.3]]),
        np.array([[0.0, 0.0, 0.0], [1.5, 1.1, 0.9], [2.0, 2.2, 3.2]]),
    ),
}


@pytest.mark.parametrize("name", sorted(SMALL_CELLS))
@pytest.mark.parametrize("cutoff", [2.6, 6.0, 12.0])
@pytest.mark.parametrize("self_interaction", [False, True])
def test_small_cells_with_many_images_follow_the_walk(name, cutoff, self_interaction):
    # One bin, every atom inside the cell: up to 2197 offsets per atom.
    cell, positions = SMALL_CELLS[name]
    pbc = (True, True, True)
    i, j, d, D, S = nl(pbc, cell, positions, cutoff, self_interaction)
    want = cell_list_in_python(pbc, cell, positions, cutoff, self_interaction)
    got = [(int(i[k]), int(j[k]), float(d[k]), tuple(D[k].tolist()), tuple(S[k].tolist())) for k in range(len(i))]
    assert got == want


@pytest.mark.parametrize("pbc", PBC_ALL)
@pytest.mark.parametrize("edge", [3.5, 6.5, 9.5])
def test_bins_beside_periodic_faces_follow_the_walk(pbc, edge):
    # Cells of one to three bins a side at a cutoff of 2.8 (bins 3 A wide):
    # every bin lies beside a face, and the bins across a periodic face are
    # searched as images beside it. A skewed cell, atoms on and just inside
    # the faces, more atoms than one bin's table of images holds.
    rng = np.random.default_rng(int(edge * 10))
    cell = np.array([[edge, 0.0, 0.0], [0.3 * edge, edge, 0.0], [-0.2 * edge, 0.25 * edge, edge]])
    frac = rng.uniform(0.0, 1.0, (70, 3))
    frac[0] = 0.0
    frac[1] = [np.nextafter(1.0, 0.0), 0.5, np.nextafter(1.0, 0.0)]
    positions = frac @ cell
    for self_interaction in (False, True):
        i, j, d, D, S = nl(pbc, cell, positions, 2.8, self_interaction)
        want = cell_list_in_python(pbc, cell, positions, 2.8, self_interaction)
        got = [(int(i[k]), int(j[k]), float(d[k]), tuple(D[k].tolist()), tuple(S[k].tolist())) for k in range(len(i))]
        assert got == want


def assert_cutoffs_at_record_distances(pbc, cell, positions, cutoff, least, step):
    """With the cutoff at the distance of every step-th record of the search at
    `cutoff` (more than `least` of them) and one ulp either side, the search
    keeps and drops what the reference loop does."""
    distances = nl(pbc, cell, positions, cutoff)[2]
    assert len(distances) > least
    for d in distances[::step]:
        for at in (d, np.nextafter(d, 0.0), np.nextafter(d, 10.0)):
            i, j, dist, D, S = nl(pbc, cell, positions, float(at))
            want = cell_list_in_python(pbc, cell, positions, float(at))
            got = [
                (int(i[k]), int(j[k]), float(dist[k]), tuple(D[k].tolist()), tuple(S[k].tolist()))
                for k in range(len(i))
            ]
            assert got == want


@pytest.mark.parametrize("far", [3, 100_000])
def test_atoms_many_cells_away_keep_the_pairs_at_the_cutoff(far):
    # An unwrapped frame: candidates are found from coordinates wrapped into
    # the cell, which round differently from the records. Cutoffs at the
    # distances of records and one ulp either side keep and drop what the
    # reference loop does.
    rng = np.random.default_rng(far)
    cell = np.array([[14.0, 0.0, 0.0], [5.0, 13.0, 0.0], [-3.0, 4.0, 15.0]])
    positions = (rng.uniform(0.0, 1.0, (80, 3)) + rng.integers(-far, far + 1, (80, 3))) @ cell
    assert_cutoffs_at_record_distances((True, True, True), cell, positions, 3.5, least=100, step=40)


@pytest.mark.parametrize("pbc, offset", [((False, False, False), 3e5), ((True, True, False), 0.0)])
def test_large_coordinates_keep_the_pairs_at_the_cutoff(pbc, offset):
    # Candidates are found in single precision, which rounds coordinates by
    # up to 2^-24 of their size: far from the origin on open axes that is
    # about 0.02 A. Cutoffs at the distances of records and one ulp either
    # side keep and drop what the reference loop does.
    rng = np.random.default_rng(11)
    cell = np.array([[22.0, 0.0, 0.0], [6.0, 21.0, 0.0], [0.0, -4.0, 23.0]])
    positions = rng.uniform(0.0, 1.0, (220, 3)) @ cell + np.array([offset, -2 * offset, offset])
    assert_cutoffs_at_record_distances(pbc, cell, positions, 3.5, least=300, step=60)


def test_results_do_not_depend_on_memory_of_dropped_results():
    # The allocator hands the blocks of dropped results to later calls: scribble
    # over them before dropping, keep some results alive, and compare.
    rng = np.random.default_rng(5)
    systems = []
    for natoms, edge, cutoff in [(300, 15.0, 5.0), (40, 8.0, 6.0), (1200, 23.0, 4.0), (1, 2.5, 12.0)]:
        systems.append((np.eye(3) * edge, rng.uniform(0, edge, (natoms, 3)), cutoff))
    first = [nl((True,) * 3, c, p, r) for c, p, r in systems]
    kept = []
    for round_ in range(3):
        for k, (c, p, r) in enumerate(systems):
            result = nl((True,) * 3, c, p, r)
            for a, b in zip(result, first[k]):
                np.testing.assert_array_equal(a, b)
            if (round_ + k) % 2:
                kept.append(result)
            else:
                for a in result:
                    a[...] = -7
    for result in kept:
        k = next(n for n, f in enumerate(first) if len(f[0]) == len(result[0]))
        for a, b in zip(result, first[k]):
            np.testing.assert_array_equal(a, b)


def test_order_within_one_atom_is_the_offset_walk_not_distance():
    # Two neighbours of atom 0 in a 3x1x1 bin grid: the one in the bin at offset
    # -1 (reached through the periodic wrap) comes before the nearer one in the
    # atom's own bin.
    cell = np.diag([9.0, 3.0, 3.0])
    positions = np.array([[0.5, 1.5, 1.5], [1.0, 1.5, 1.5], [7.5, 1.5, 1.5]])
    i, j, d, _, S = nl([True, False, False], cell, positions, 2.5)
    assert list(zip(i.tolist(), j.tolist())) == [(0, 2), (0, 1), (1, 0), (2, 0)]
    assert S[0].tolist() == [-1, 0, 0] and d[0] > d[1]


def test_reordering_atoms_relabels_records():
    cell, positions, cutoff, scaled = random_system(7, n_max=30)
    perm = np.random.default_rng(3).permutation(len(positions))
    base = as_records(nl([True, True, False], cell, positions, cutoff, False, scaled))
    moved = as_records(nl([True, True, False], cell, positions[perm], cutoff, False, scaled))
    inverse = {int(new): int(old) for new, old in enumerate(perm)}
    assert {(inverse[i], inverse[j], S) for (i, j, S) in moved} == set(base)


def test_the_list_is_full_and_shifts_are_zero_on_open_axes():
    cell, positions, cutoff, scaled = random_system(11, n_max=40)
    pbc = (True, False, True)
    i, j, d, D, S = nl(pbc, cell, positions, cutoff, True, scaled)
    keys = {(a, b, tuple(s)) for a, b, s in zip(i.tolist(), j.tolist(), S.tolist())}
    assert all((b, a, tuple(-v for v in s)) in keys for a, b, s in keys)
    assert (S[:, 1] == 0).all()
    assert (np.diff(i) >= 0).all()
    np.testing.assert_array_equal(d, np.sqrt((D[:, 0] ** 2 + D[:, 1] ** 2) + D[:, 2] ** 2))


def test_distance_equal_to_cutoff_is_excluded_and_zero_cutoff_gives_nothing():
    positions = np.array([[0.0, 0.0, 0.0], [1.5, 0.0, 0.0]])
    cell = np.eye(3) * 20.0
    assert len(nl([False] * 3, cell, positions, 1.5)[0]) == 0
    assert len(nl([False] * 3, cell, positions, np.nextafter(1.5, 2))[0]) == 2
    assert len(nl([True] * 3, cell, positions, 0.0, True)[0]) == 0


def test_atoms_outside_the_cell_keep_their_true_vectors():
    cell = np.eye(3) * 4.0
    # fractional x of 1.0 and -0.25: shifted by one cell for binning.
    positions = np.array([[4.0, 1.0, 1.0], [-1.0, 1.0, 1.0], [30.0, 1.0, 1.0]])
    i, j, d, D, S = nl([True, True, False], cell, positions, 1.5)
    for k in range(len(i)):
        vec = positions[j[k]] - positions[i[k]] + S[k] @ cell
        assert vec.tolist() == D[k].tolist()
        assert d[k] < 1.5
    # Along the open axis the far atom is found by distance alone.
    far = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 100.0], [0.0, 0.0, 101.0]])
    i, j, _, _, S = nl([True, True, False], cell, far, 1.5)
    assert set(zip(i.tolist(), j.tolist())) == {(1, 2), (2, 1)} and (S[:, 2] == 0).all()


def test_scaled_input_with_a_zero_cell_pairs_everything_at_zero_distance():
    frac = np.array([[0.1, 0.2, 0.3], [0.5, 0.5, 0.5], [0.9, 0.0, 0.4]])
    i, j, d, D, S = nl([False] * 3, np.zeros((3, 3)), frac, 1.0, False, True)
    assert sorted(zip(i.tolist(), j.tolist())) == [(a, b) for a in range(3) for b in range(3) if a != b]
    assert (d == 0).all() and (D == 0).all() and (S == 0).all()


def test_nan_inputs_give_no_pairs_for_the_affected_atoms():
    cell = np.eye(3) * 5.0
    positions = np.array([[1.0, 1.0, 1.0], [1.5, 1.0, 1.0], [np.nan, 1.0, 1.0]])
    i, j, *_ = nl([True] * 3, cell, positions, 2.0, True)
    assert 2 not in set(i.tolist()) | set(j.tolist())
    assert len(i) > 0
    bad_cell = cell.copy()
    bad_cell[1, 2] = np.nan
    for scaled in (False, True):
        assert len(nl([True] * 3, bad_cell, positions, 2.0, True, scaled)[0]) == 0
    assert len(nl([True] * 3, cell, positions, np.nan, True)[0]) == 0


@pytest.mark.parametrize("max_nbins", [1, 27, 216, 1000, 2197, 10**6])
def test_bin_caps_change_nothing_but_the_walk(max_nbins):
    rng = np.random.default_rng(5)
    cell = np.eye(3) * 40.0
    positions = rng.uniform(0, 40, (150, 3))
    result = nl([True] * 3, cell, positions, 2.0, False, False, max_nbins)
    check_against_brute_force(result, [True] * 3, cell, positions, 2.0, False, False)
    assert (np.diff(result[0]) >= 0).all()


@pytest.mark.parametrize(
    ("det_cell", "message"),
    [
        (np.zeros((3, 3)), "Cell matrix is singular (det = 0.000e0). Cannot compute scaled positions."),
        (np.array([[-0.0, -1.0, -1.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]),
         "Cell matrix is singular (det = -0.000e0). Cannot compute scaled positions."),
        (np.diag([2.5e-16, 1.0, 1.0]), "Cell matrix is singular (det = 2.500e-16). Cannot compute scaled positions."),
        (np.diag([-1.23456e-20, 1.0, 1.0]), "Cell matrix is singular (det = -1.235e-20). Cannot compute scaled positions."),
        (np.diag([9.99999e-16, 1.0, 1.0]), "Cell matrix is singular (det = 1.000e-15). Cannot compute scaled positions."),
    ],
)
def test_singular_cell_message(det_cell, message):
    with pytest.raises(ValueError) as info:
        nl([True] * 3, det_cell, np.zeros((2, 3)), 1.0)
    assert str(info.value) == message
    # Scaled input never checks the cell.
    nl([False] * 3, det_cell, np.zeros((2, 3)), 1.0, False, True)


def test_determinant_threshold_is_absolute_and_strict():
    assert nl([False] * 3, np.diag([1e-15, 1.0, 1.0]), np.zeros((2, 3)), 1.0)[0].tolist() == [0, 1]


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"cutoff": -1.5}, "cutoff must be non-negative (got -1.5)"),
        ({"cutoff": -math.inf}, "cutoff must be non-negative (got -inf)"),
        ({"cutoff": 1.0, "max_nbins": 0}, "max_nbins must be at least 1"),
    ],
)
def test_argument_rules(kwargs, message):
    with pytest.raises(ValueError) as info:
        nl([True] * 3, np.eye(3) * 5, np.zeros((1, 3)), **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("cell", "cutoff", "scaled", "axis"),
    [
        (np.eye(3) * 5, math.inf, False, 0),
        (np.diag([5.0, 5.0, 0.0]), 1.0, True, 2),  # flat periodic axis, only possible with scaled input
        (np.diag([5.0, 1e-300, 5.0]), 1.0, True, 1),
    ],
)
def test_cutoff_too_large_for_a_periodic_axis_is_an_error_not_an_empty_list(cell, cutoff, scaled, axis):
    with pytest.raises(ValueError, match=f"cutoff too large for the cell along periodic axis {axis}"):
        nl([True] * 3, cell, np.zeros((1, 3)), cutoff, False, scaled)


def test_singular_cell_takes_precedence_over_a_cutoff_too_large():
    with pytest.raises(ValueError, match="Cell matrix is singular"):
        nl([True] * 3, np.diag([5.0, 5.0, 1e-17]), np.zeros((1, 3)), math.inf)


def test_infinite_cutoff_is_fine_without_periodic_axes():
    positions = np.array([[0.0, 0, 0], [1e100, 0, 0]])
    i, j, d, *_ = nl([False] * 3, np.eye(3), positions, math.inf)
    assert i.tolist() == [0, 1] and d.tolist() == [1e100, 1e100]


@pytest.mark.parametrize(
    ("cell", "positions"),
    [(np.eye(2), np.zeros((1, 3))), (np.zeros((3, 2)), np.zeros((1, 3))), (np.eye(3), np.zeros((1, 2)))],
)
def test_too_small_inputs_raise_the_internal_error(cell, positions, capsys):
    raises_internal_error(nl, [True] * 3, cell, positions, 1.0)
    assert "InternalError" in capsys.readouterr().err


def test_extra_rows_and_columns_are_ignored():
    cell, positions, cutoff, scaled = random_system(21)
    big_cell = np.full((5, 4), 7.0)
    big_cell[:3, :3] = cell
    wide = np.hstack([positions, np.full((len(positions), 2), np.nan)])
    want = nl([True] * 3, cell, positions, cutoff, False, scaled)
    got = nl([True] * 3, big_cell, wide, cutoff, False, scaled)
    for a, b in zip(want, got):
        np.testing.assert_array_equal(a, b)


def _layouts(a):
    """The same values as `a` in other memory layouts, all read in place."""
    fortran = np.asfortranarray(a)
    reversed_rows = a[::-1].copy()[::-1]
    strided = np.zeros((a.shape[0] * 2, a.shape[1] * 3))
    strided[::2, ::3] = a
    strided = strided[::2, ::3]
    readonly = a.copy()
    readonly.flags.writeable = False
    raw = np.zeros(a.size * 8 + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float64).reshape(a.shape)
    unaligned[...] = a
    return {"fortran": fortran, "reversed": reversed_rows, "strided": strided, "readonly": readonly,
            "unaligned": unaligned, "transposed": np.ascontiguousarray(a.T).T}


def test_every_array_layout_reads_like_its_c_ordered_copy():
    cell, positions, cutoff, scaled = random_system(31, n_max=40)
    want = nl([True, False, True], cell, positions, cutoff, True, scaled)
    for name, pos in _layouts(positions).items():
        assert not name == "unaligned" or not pos.flags.aligned
        for cname, c in _layouts(cell).items():
            got = nl([True, False, True], c, pos, cutoff, True, scaled)
            for a, b in zip(want, got):
                np.testing.assert_array_equal(a, b, err_msg=f"{name}/{cname}")
    # The same array may serve as cell and positions.
    same = np.eye(3) * 3.0
    got = nl([True] * 3, same, same, 3.5)
    want = nl([True] * 3, same.copy(), same.copy(), 3.5)
    assert len(want[0]) > 0
    for a, b in zip(want, got):
        np.testing.assert_array_equal(a, b)


def test_inputs_are_never_written():
    cell, positions, cutoff, scaled = random_system(41)
    cell_before, positions_before = cell.copy(), positions.copy()
    nl([True] * 3, cell, positions, cutoff, True, scaled)
    assert (cell == cell_before).all() and (positions == positions_before).all()


def test_real_structure_from_a_poscar_file(data_dir):
    lines = (data_dir / "pymatgen_POSCAR").read_text().splitlines()
    scale = float(lines[1])
    cell = np.array([[float(v) for v in line.split()] for line in lines[2:5]])
    counts = [int(v) for v in lines[5].split()]
    frac = np.array([[float(v) for v in line.split()[:3]] for line in lines[7 : 7 + sum(counts)]])
    if scale < 0:  # a negative scale gives the volume
        cell = cell * (-scale / abs(np.linalg.det(cell))) ** (1 / 3)
    result = nl([True] * 3, cell, frac, 3.2, False, True)
    check_against_brute_force(result, [True] * 3, cell, frac, 3.2, False, True)
    assert len(result[0]) > 0
