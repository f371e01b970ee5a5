"""An XDATCAR trajectory analysed frame by frame on threads or on a Dask cluster.

Each frame is parsed with ``parse_xdatcar_coords_rs`` and its neighbour list
built with ``primitive_neighbor_list_rs``; the frames' radial distribution
function and coordination numbers are reduced as integer histograms, so the
result is exactly the same in one process, on threads, on a LocalCluster of
worker processes, or on a cluster elsewhere.

    pip install ".[parallel]"
    python examples/trajectory_dask.py                       # a generated trajectory, 2 000 frames
    python examples/trajectory_dask.py XDATCAR --workers 1 2 4
    python examples/trajectory_dask.py XDATCAR --scheduler tcp://10.0.0.5:8786
    python3.14t examples/trajectory_dask.py --threads 1 2    # free-threaded CPython, no Dask needed
    python examples/trajectory_dask.py --plot rdf.png       # needs matplotlib

On an interpreter with the global interpreter lock, each velkor call holds the
lock for its whole length, so the work scales across processes (one thread per
worker), not threads: the trajectory is read once by this process and its
frames are sent to the workers in batches, so the workers need velkor and NumPy
but not the file (run as a script, its functions travel with the tasks). On a
free-threaded interpreter (CPython 3.13t and later, lock off), the calls of
several threads run at once: ``--threads`` spreads the batches over a pool of
threads of this process, which share the frames instead of copying them, and
is what the script does there by default.

The pieces (``write_trajectory``, ``read_header``, ``cut_frames``,
``analyse_frames``, ``run_serial``, ``run_threads``, ``run_dask``,
``local_client``) can be imported on their own; for Dask the workers must then
be able to import this file as well (``client.upload_file(path)`` sends it to
them), as in the test suite, which runs them on a two-worker LocalCluster.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import dataclasses
import importlib
import os
import pathlib
import sys
import tempfile
import time

import numpy as np

from velkor._coordblocks import format_xdatcar_config_rs, parse_xdatcar_coords_rs
from velkor._pairscan import primitive_neighbor_list_rs

PBC = (True, True, True)  # an XDATCAR cell is periodic along all three axes


# ---- a trajectory to work on -------------------------------------------------


def write_trajectory(path, frames=2000, cells=6, lattice=3.61, amplitude=0.1, memory=0.9, seed=0):
    """Writes an XDATCAR of fcc copper, cells**3 conventional cells (4 atoms
    each), whose atoms vibrate about their sites: each displacement follows a
    Gaussian random walk pulled back to the site (amplitude in Angstrom per
    axis, memory the correlation from one frame to the next). The coordinate
    blocks are written by format_xdatcar_config_rs."""
    basis = np.array([[0.0, 0.0, 0.0], [0.5, 0.5, 0.0], [0.5, 0.0, 0.5], [0.0, 0.5, 0.5]])
    grid = np.stack(np.meshgrid(*[np.arange(cells)] * 3, indexing="ij"), axis=-1).reshape(-1, 1, 3)
    sites = ((grid + basis) / cells).reshape(-1, 3)
    length = lattice * cells
    rng = np.random.default_rng(seed)
    displacement = rng.normal(0.0, amplitude, sites.shape)
    kick = amplitude * np.sqrt(1.0 - memory * memory)
    with open(path, "w", encoding="ascii", newline="\n") as out:
        vectors = "".join("  " + "".join(f"{x:12.6f}" for x in row) + "\n" for row in np.eye(3) * length)
        out.write(f"fcc Cu, {cells}x{cells}x{cells} cells, thermal motion\n           1\n{vectors}   Cu\n{len(sites):6d}\n")
        for frame in range(frames):
            out.write(format_xdatcar_config_rs(sites + displacement / length, frame + 1))
            displacement = memory * displacement + rng.normal(0.0, kick, sites.shape)
    return pathlib.Path(path)


# ---- cutting a trajectory into frames -----------------------------------------


@dataclasses.dataclass(frozen=True)
class Header:
    """What the header of an XDATCAR says: the cell (lattice vectors as rows,
    scale applied), the species and their counts, and where the first frame
    begins."""

    cell: np.ndarray
    species: tuple[str, ...]
    counts: tuple[int, ...]
    body: int  # byte offset of the first configuration line

    @property
    def natoms(self):
        return sum(self.counts)


def read_header(data: bytes) -> Header:
    """The header of an XDATCAR held in memory (VASP 5, with a species line,
    or VASP 4, without one). A cell that changes from frame to frame (a
    header before every frame) is not supported."""
    lines = data.split(b"\n", 8)[:8]
    text = [line.decode("utf-8").strip() for line in lines]
    try:
        scale = float(text[1].split()[0])
        cell = np.array([[float(v) for v in line.split()[:3]] for line in text[2:5]])
        if scale < 0.0:  # a negative scale is the volume of the cell
            scale = (-scale / abs(np.linalg.det(cell))) ** (1.0 / 3.0)
        cell = cell * scale
        if all(word.isdigit() for word in text[5].split()):  # VASP 4: the counts follow the cell
            species, counts, first = (), tuple(int(v) for v in text[5].split()), 6
        else:
            species, counts, first = tuple(text[5].split()), tuple(int(v) for v in text[6].split()), 7
        configuration = text[first]
    except (IndexError, ValueError):
        raise ValueError("XDATCAR: the header is not a title, a scale, three lattice vectors, "
                         "the species and their counts") from None
    if "configuration" not in configuration:
        raise ValueError(f"XDATCAR: expected a configuration line after the header, got {configuration!r}")
    body = sum(len(line) + 1 for line in lines[:first])
    return Header(cell, species, counts, body)


def cut_frames(data: bytes, header: Header, frames_per_batch: int) -> list[tuple[int, bytes]]:
    """The frames of the trajectory in consecutive batches: (number of the
    batch's first frame, counted from 0; the batch's text from its first
    configuration line to the end of its last coordinate line)."""
    starts = [header.body]
    while (end_of_line := data.find(b"\n", starts[-1])) >= 0:
        found = data.find(b"configuration", end_of_line)
        if found < 0:
            break
        starts.append(data.rfind(b"\n", 0, found) + 1)
    end = len(data.rstrip())
    batches = []
    for first in range(0, len(starts), frames_per_batch):
        stop = first + frames_per_batch
        batches.append((first, data[starts[first] : starts[stop] if stop < len(starts) else end]))
    return batches


# ---- the analysis of one batch --------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Analysis:
    """What each frame is reduced to: a histogram of the pair distances below
    r_max in `bins` bins, and a histogram of the number of neighbours of each
    atom closer than cn_cutoff."""

    cell: np.ndarray
    natoms: int
    r_max: float = 8.0
    bins: int = 400
    cn_cutoff: float = 3.0


@dataclasses.dataclass
class Histograms:
    """Counts summed over frames. Sums of integers are the same in any order,
    so the result does not depend on how the frames were shared out."""

    frames: int
    pairs: np.ndarray  # pairs[k]: ordered pairs with r_max * k / bins <= d < r_max * (k + 1) / bins
    coordination: np.ndarray  # coordination[n]: atoms with n neighbours below cn_cutoff

    def __add__(self, other):
        size = max(len(self.coordination), len(other.coordination))
        coordination = np.zeros(size, np.int64)
        coordination[: len(self.coordination)] += self.coordination
        coordination[: len(other.coordination)] += other.coordination
        return Histograms(self.frames + other.frames, self.pairs + other.pairs, coordination)

    def __eq__(self, other):
        return (
            self.frames == other.frames
            and np.array_equal(self.pairs, other.pairs)
            and np.array_equal(self.coordination, other.coordination)
        )

    @classmethod
    def empty(cls, analysis: Analysis):
        return cls(0, np.zeros(analysis.bins, np.int64), np.zeros(0, np.int64))


def analyse_frames(first: int, text: bytes, analysis: Analysis) -> Histograms:
    """Histograms of one batch of frames (as cut_frames gives them)."""
    lines = text.decode("utf-8").splitlines()
    stride = analysis.natoms + 1
    per_bin = analysis.bins / analysis.r_max
    total = Histograms.empty(analysis)
    for start in range(0, len(lines), stride):
        frame = first + start // stride
        block = lines[start + 1 : start + stride]
        if "configuration" not in lines[start] or len(block) < analysis.natoms:
            raise ValueError(f"XDATCAR: frame {frame + 1} does not hold a configuration line and {analysis.natoms} "
                             f"coordinate lines (a cell that changes between frames is not supported)")
        try:
            scaled = parse_xdatcar_coords_rs(block)
        except ValueError as error:
            raise ValueError(f"frame {frame + 1}: {error}") from None
        i, _, d, _, _ = primitive_neighbor_list_rs(PBC, analysis.cell, scaled, analysis.r_max,
                                                   use_scaled_positions=True)
        # d < r_max, but d * per_bin may still round up to bins.
        slots = np.minimum((d * per_bin).astype(np.intp), analysis.bins - 1)
        neighbours = np.bincount(i[d < analysis.cn_cutoff], minlength=analysis.natoms)
        total = total + Histograms(1, np.bincount(slots, minlength=analysis.bins), np.bincount(neighbours))
    return total


# ---- running it -------------------------------------------------------------------


def run_serial(batches, analysis: Analysis) -> Histograms:
    """The batches one after the other in this process: the plain loop."""
    total = Histograms.empty(analysis)
    for first, text in batches:
        total = total + analyse_frames(first, text, analysis)
    return total


def interpreter_lock_enabled() -> bool:
    """Whether this interpreter runs Python threads one at a time: always
    before CPython 3.13, and on later versions unless it is a free-threaded
    build running with the lock off."""
    is_enabled = getattr(sys, "_is_gil_enabled", None)
    return True if is_enabled is None else is_enabled()


def run_threads(batches, analysis: Analysis, threads: int) -> Histograms:
    """The batches on a pool of `threads` threads of this process, one task
    per batch; the threads read the same frames, nothing is copied. The
    partial histograms are summed here in batch order, and the first failing
    batch raises its error, as in the plain loop. The threads run at once only
    on a free-threaded interpreter; with the interpreter lock they take turns."""
    total = Histograms.empty(analysis)
    with concurrent.futures.ThreadPoolExecutor(max_workers=threads, thread_name_prefix="frames") as pool:
        for partial in pool.map(lambda batch: analyse_frames(*batch, analysis), batches):
            total = total + partial
    return total


def run_dask(client, batches, analysis: Analysis) -> Histograms:
    """The batches as Dask tasks on the workers of `client`, one task per
    batch; the partial histograms are summed here as they come back."""
    from dask.distributed import as_completed

    texts = client.scatter([text for _, text in batches])
    tasks = client.map(analyse_frames, [first for first, _ in batches], texts, analysis=analysis, pure=False)
    total = Histograms.empty(analysis)
    for task in as_completed(tasks):
        total = total + task.result()
    return total


@contextlib.contextmanager
def local_client(workers: int):
    """A Client of a LocalCluster of `workers` processes, one thread each,
    with velkor already imported in every worker.

    Dask starts its workers with MALLOC_TRIM_THRESHOLD_=65536, which also
    stops glibc from raising its mmap threshold: every neighbour list (tens
    of MB for large frames) then comes from a fresh mapping and is faulted in
    page by page, which makes each frame 2-3 times slower. The workers here
    keep the C library's own settings, as the one-process loop does."""
    import dask
    from dask.distributed import Client, LocalCluster

    with dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}):
        # The scheduler's web server on a free port, not 8787, which another
        # cluster on this machine may hold.
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0")
    with cluster, Client(cluster) as client:
        for module in ("velkor._coordblocks", "velkor._pairscan"):
            client.run(importlib.import_module, module)
        yield client


def radial_distribution(total: Histograms, analysis: Analysis):
    """Bin centres and g(r): pair counts over the ideal-gas counts of each
    spherical shell at the mean density."""
    edges = np.linspace(0.0, analysis.r_max, analysis.bins + 1)
    shells = 4.0 / 3.0 * np.pi * (edges[1:] ** 3 - edges[:-1] ** 3)
    density = analysis.natoms / abs(np.linalg.det(analysis.cell))
    ideal = total.frames * analysis.natoms * density * shells
    return 0.5 * (edges[1:] + edges[:-1]), total.pairs / ideal


# ---- the command line ---------------------------------------------------------------


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("trajectory", nargs="?", type=pathlib.Path,
                        help="an XDATCAR file (default: generate one, see --frames and --cells)")
    parser.add_argument("--threads", type=int, nargs="+",
                        help="threads of this process; several counts run one after the other (default: one per "
                        "core on a free-threaded interpreter when neither --workers nor --scheduler is given)")
    parser.add_argument("--workers", type=int, nargs="+",
                        help="worker processes of a Dask LocalCluster; several counts run one after the other "
                        "(default: one per core on an interpreter with the lock when --threads is not given)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (tcp://host:8786) to use in place "
                        "of a LocalCluster")
    parser.add_argument("--batch", type=int, default=20, help="frames per Dask task (default 20)")
    parser.add_argument("--no-serial", action="store_true", help="skip the one-process loop")
    parser.add_argument("--r-max", type=float, default=8.0, help="RDF range in Angstrom (default 8)")
    parser.add_argument("--bins", type=int, default=400, help="RDF bins (default 400)")
    parser.add_argument("--cn-cutoff", type=float, default=3.0,
                        help="neighbours closer than this count for the coordination number (default 3 A)")
    parser.add_argument("--frames", type=int, default=2000, help="frames of the generated trajectory (default 2000)")
    parser.add_argument("--cells", type=int, default=6,
                        help="fcc cells along each axis of the generated trajectory (default 6: 864 atoms)")
    parser.add_argument("--plot", type=pathlib.Path, help="save the RDF as a picture (needs matplotlib)")
    return parser.parse_args(argv)


def parallel_runs(args, batches, analysis):
    """The runs the command line asks for, each as (label, seconds of the
    analysis, seconds to start the cluster or None, histograms): thread pools
    first, then Dask clusters."""
    threads, workers = args.threads, args.workers
    if threads is None and workers is None and args.scheduler is None:
        cores = [os.cpu_count() or 1]
        threads, workers = (cores, None) if not interpreter_lock_enabled() else (None, cores)
    if threads and interpreter_lock_enabled():
        print("note: this interpreter has the global interpreter lock, so the threads take turns and add no speed; "
              "run the frames on worker processes (--workers) or on a free-threaded interpreter (python3.14t)")
    for n in threads or []:
        start = time.perf_counter()
        total = run_threads(batches, analysis, n)
        yield f"{n} thread{'s' if n > 1 else ''}", time.perf_counter() - start, None, total
    clusters = [(f"Dask, scheduler {args.scheduler}", None)] if args.scheduler else []
    clusters += [(f"Dask, {n} worker{'s' if n > 1 else ''}", n) for n in workers or []]
    for label, count in clusters:
        start = time.perf_counter()
        if count is None:
            from dask.distributed import Client

            context = Client(args.scheduler)
        else:
            context = local_client(count)
        with context as client:
            setup = time.perf_counter() - start
            start = time.perf_counter()
            total = run_dask(client, batches, analysis)
            seconds = time.perf_counter() - start
        yield label, seconds, setup, total


def report(label, seconds, frames, serial_seconds, note=""):
    speed_up = f"{serial_seconds / seconds:5.2f}x serial" if serial_seconds else ""
    print(f"{label:24} {seconds:8.2f} s  {seconds / frames * 1e3:7.3f} ms per frame  {speed_up}{note}")


def main(argv=None):
    args = parse_arguments(argv)
    with tempfile.TemporaryDirectory() as scratch:
        path = args.trajectory
        if path is None:
            path = pathlib.Path(scratch) / "XDATCAR"
            start = time.perf_counter()
            write_trajectory(path, frames=args.frames, cells=args.cells)
            print(f"generated {path.stat().st_size / 1e6:.1f} MB in {time.perf_counter() - start:.2f} s")
        data = path.read_bytes()
    header = read_header(data)
    analysis = Analysis(header.cell, header.natoms, args.r_max, args.bins, args.cn_cutoff)
    batches = cut_frames(data, header, args.batch)
    frames = sum(text.count(b"configuration") for _, text in batches)
    print(f"{path.name}: {frames} frames of {header.natoms} atoms "
          f"({' '.join(f'{n} {s}' for s, n in zip(header.species, header.counts)) or 'species not named'}), "
          f"cell volume {abs(np.linalg.det(header.cell)):.2f} A^3; {len(batches)} batches of up to {args.batch} frames")

    reference, serial_seconds = None, None
    if not args.no_serial:
        start = time.perf_counter()
        reference = run_serial(batches, analysis)
        serial_seconds = time.perf_counter() - start
        report("serial loop (no Dask)", serial_seconds, frames, None)

    status = 0
    for label, seconds, setup, total in parallel_runs(args, batches, analysis):
        if reference is None:
            reference = total
        same = total == reference
        status |= not same
        started = f"start {setup:.1f} s; " if setup is not None else ""
        report(label, seconds, frames, serial_seconds,
               f"  ({started}{'same result as' if same else 'RESULT DIFFERS from'} the serial loop)"
               if serial_seconds else f"  ({started.removesuffix('; ')})" if started else "")

    r, g = radial_distribution(reference, analysis)
    peak = np.argmax(g)
    counts = reference.coordination
    mean_cn = (np.arange(len(counts)) * counts).sum() / counts.sum()
    print(f"g(r): highest peak {g[peak]:.2f} at {r[peak]:.3f} A; mean coordination below {analysis.cn_cutoff} A "
          f"{mean_cn:.3f}; coordination histogram " + ", ".join(f"{n}: {c}" for n, c in enumerate(counts) if c))
    if args.plot is not None:
        plot(r, g, analysis, args.plot, path.name)
    return status


def plot(r, g, analysis, out, title):
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(6, 3.5), layout="constrained")
    axes.plot(r, g, lw=1)
    axes.axvline(analysis.cn_cutoff, color="grey", lw=0.8, ls="--", label=f"coordination cutoff {analysis.cn_cutoff} A")
    axes.set(xlabel="r (A)", ylabel="g(r)", title=title, xlim=(0, analysis.r_max))
    axes.legend(frameon=False)
    figure.savefig(out, dpi=150)
    plt.close(figure)
    print(f"wrote {out}")


if __name__ == "__main__":
    sys.exit(main())
