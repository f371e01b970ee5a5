"""Benchmark configurations for the neighbour search (deterministic)."""

from __future__ import annotations

import dataclasses

import numpy as np

CU_A = 3.615  # fcc copper lattice constant, A


@dataclasses.dataclass
class System:
    name: str
    cell: np.ndarray
    positions: np.ndarray  # Cartesian
    pbc: tuple[bool, bool, bool]

    @property
    def natoms(self) -> int:
        return len(self.positions)


def fcc(n: int, a: float = CU_A, shuffle: bool = False, seed: int = 0) -> System:
    """n x n x n conventional fcc cells (4 n^3 atoms)."""
    basis = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    grid = np.stack(np.meshgrid(*[np.arange(n)] * 3, indexing="ij"), -1).reshape(-1, 1, 3)
    positions = ((grid + basis).reshape(-1, 3) * a).astype(float)
    name = f"fcc Cu {4 * n**3}"
    if shuffle:
        positions = positions[np.random.default_rng(seed).permutation(len(positions))]
        name += " shuffled"
    return System(name, np.eye(3) * (n * a), positions, (True, True, True))


def liquid(natoms: int, density: float = 0.1, seed: int = 1, pbc=(True, True, True)) -> System:
    """Uniform random points at `density` atoms per A^3 in a cube."""
    edge = (natoms / density) ** (1 / 3)
    positions = np.random.default_rng(seed).uniform(0, edge, (natoms, 3))
    kind = "water-like liquid" if all(pbc) else ("slab" if pbc == (True, True, False) else "open")
    return System(f"{kind} {natoms}", np.eye(3) * edge, positions, tuple(pbc))


def cluster(natoms: int, density: float = 0.1, seed: int = 2) -> System:
    """Random points in a sphere, no periodic axis (the cell is a bounding box)."""
    rng = np.random.default_rng(seed)
    radius = (3 * natoms / (4 * np.pi * density)) ** (1 / 3)
    direction = rng.normal(size=(natoms, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    positions = direction * radius * rng.uniform(0, 1, (natoms, 1)) ** (1 / 3)
    return System(f"cluster {natoms}", np.eye(3) * 2 * radius, positions + radius, (False, False, False))


def slab(natoms: int, density: float = 0.1, seed: int = 3) -> System:
    """A liquid slab periodic in x and y with vacuum along z."""
    system = liquid(natoms, density, seed, (True, True, False))
    system.cell = system.cell.copy()
    system.cell[2, 2] *= 3.0
    return system


def skewed(natoms: int, density: float = 0.1, seed: int = 4) -> System:
    """A strongly skewed triclinic cell (angles far from 90 degrees)."""
    rng = np.random.default_rng(seed)
    volume = natoms / density
    shape = np.array([[1.0, 0.0, 0.0], [0.9, 0.45, 0.0], [0.8, 0.35, 0.5]])
    cell = shape * (volume / np.linalg.det(shape)) ** (1 / 3)
    positions = rng.uniform(0, 1, (natoms, 3)) @ cell
    return System(f"skewed {natoms}", cell, positions, (True, True, True))


def unwrapped(natoms: int, density: float = 0.1, seed: int = 5) -> System:
    """A periodic liquid whose positions lie many cells away (unwrapped trajectory)."""
    system = liquid(natoms, density, seed)
    jumps = np.random.default_rng(seed + 1).integers(-20, 21, (natoms, 3))
    system.positions = system.positions + jumps @ system.cell
    system.name = f"unwrapped {natoms}"
    return system


def small_cells() -> list[System]:
    """1-10 atom periodic cells: with cutoffs of 3-12 A every atom has many images."""
    a = CU_A
    fcc_primitive = np.array([[0, a / 2, a / 2], [a / 2, 0, a / 2], [a / 2, a / 2, 0]])
    hcp_a, hcp_c = 2.51, 4.07
    hcp = np.array([[hcp_a, 0, 0], [-hcp_a / 2, hcp_a * np.sqrt(3) / 2, 0], [0, 0, hcp_c]])
    rng = np.random.default_rng(7)
    tri = np.array([[5.1, 0.0, 0.0], [1.3, 4.7, 0.0], [-0.8, 1.1, 5.9]])
    systems = [
        System("fcc primitive 1", fcc_primitive, np.zeros((1, 3)), (True, True, True)),
        System("bcc Fe 2", np.eye(3) * 2.87, np.array([[0, 0, 0], [1.435, 1.435, 1.435]]), (True, True, True)),
        System("hcp Mg 2", hcp, np.array([[0, 0, 0], [1 / 3, 2 / 3, 0.5]]) @ hcp, (True, True, True)),
        System("fcc conventional 4", np.eye(3) * a, fcc(1).positions, (True, True, True)),
        System("triclinic 10", tri, rng.uniform(0, 1, (10, 3)) @ tri, (True, True, True)),
        fcc(2),
    ]
    return systems


@dataclasses.dataclass
class Labelled(System):
    """A system with atomic numbers (for element-pair cutoffs) or radii."""

    numbers: np.ndarray | None = None
    radii: np.ndarray | None = None


def water(nmolecules: int, seed: int = 8) -> Labelled:
    """Water-like O/H liquid: molecules at 0.0334 per A^3 (0.1 atoms per A^3),
    O-H bonds of 0.96 A at 104.5 degrees, random orientations; O then H, H."""
    rng = np.random.default_rng(seed)
    edge = (nmolecules / 0.0334) ** (1 / 3)
    oxygen = rng.uniform(0, edge, (nmolecules, 1, 3))
    u = rng.normal(size=(nmolecules, 3))
    u /= np.linalg.norm(u, axis=1)[:, None]
    w = np.cross(u, rng.normal(size=(nmolecules, 3)))
    w /= np.linalg.norm(w, axis=1)[:, None]
    half = np.deg2rad(104.5) / 2
    h1 = np.cos(half) * u + np.sin(half) * w
    h2 = np.cos(half) * u - np.sin(half) * w
    positions = np.concatenate([oxygen, oxygen + 0.96 * h1[:, None], oxygen + 0.96 * h2[:, None]], axis=1)
    numbers = np.tile(np.array([8, 1, 1], dtype=np.int64), nmolecules)
    return Labelled(f"water O/H {3 * nmolecules}", np.eye(3) * edge, positions.reshape(-1, 3), (True, True, True),
                    numbers=numbers)


#: Element-pair cutoffs of the water benchmark: O-O 3.5, O-H 1.2, H-H 2.0 A.
WATER_CUTOFFS = {(8, 8): 3.5, (8, 1): 1.2, (1, 1): 2.0}


def fcc_radii(n: int, seed: int = 9) -> Labelled:
    """fcc Cu with per-atom radii between 1.1 and 1.4 A (neighbours when the
    distance is below the sum of the two radii)."""
    base = fcc(n)
    radii = np.random.default_rng(seed).uniform(1.1, 1.4, base.natoms)
    return Labelled(f"fcc Cu radii {base.natoms}", base.cell, base.positions, base.pbc, radii=radii)
