"""The trajectory pipeline of examples/trajectory_dask.py on a pool of threads
and on a two-worker LocalCluster: the histograms reduced across threads or
worker processes equal the one-process loop exactly. The Dask cases are
skipped where dask.distributed is not installed (`pip install ".[parallel]"`)."""

from __future__ import annotations

import importlib.util
import pathlib
import site
import sys

import numpy as np
import pytest

from support import DATA

EXAMPLE = pathlib.Path(__file__).parents[1] / "examples" / "trajectory_dask.py"


@pytest.fixture(scope="module")
def pipeline():
    module_spec = importlib.util.spec_from_file_location("trajectory_dask", EXAMPLE)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[module_spec.name] = module  # dataclasses and pickling look the module up by name
    module_spec.loader.exec_module(module)
    yield module
    del sys.modules[module_spec.name]


@pytest.fixture(scope="module")
def client(pipeline):
    pytest.importorskip("dask.distributed")
    with pipeline.local_client(2) as client:
        client.run(site.addsitedir, str(EXAMPLE.parent))  # the workers import the pipeline by name
        yield client


@pytest.fixture(scope="module")
def copper(pipeline, tmp_path_factory):
    """23 frames of 108 copper atoms vibrating by 0.05 A: batches of 4 leave a short last one."""
    path = tmp_path_factory.mktemp("copper") / "XDATCAR"
    return pipeline.write_trajectory(path, frames=23, cells=3, amplitude=0.05, seed=7)


def prepare(pipeline, path, batch, **options):
    data = path.read_bytes()
    header = pipeline.read_header(data)
    analysis = pipeline.Analysis(header.cell, header.natoms, **options)
    return pipeline.cut_frames(data, header, batch), analysis


@pytest.mark.parametrize(
    "name, batch, frames, natoms",
    [("copper", 4, 23, 108), ("pymatgen_XDATCAR_5", 3, 4, 3), ("moleculeviewer_XDATCAR", 1, 2, 2)],
)
def test_threads_and_workers_give_the_serial_result(pipeline, request, copper, name, batch, frames, natoms):
    path = copper if name == "copper" else DATA / name
    batches, analysis = prepare(pipeline, path, batch, r_max=6.0, bins=120)
    serial = pipeline.run_serial(batches, analysis)
    assert serial.frames == frames and serial.coordination.sum() == frames * natoms
    assert serial.pairs.sum() > 0
    for threads in (1, 3):
        assert pipeline.run_threads(batches, analysis, threads) == serial
    assert pipeline.run_dask(request.getfixturevalue("client"), batches, analysis) == serial


def test_copper_is_fcc(pipeline, copper):
    """Every atom keeps its 12 nearest neighbours (2.55 A, the next shell at
    3.61 A) and g(r) peaks in the bin of the nearest-neighbour distance."""
    batches, analysis = prepare(pipeline, copper, 4, r_max=6.0, bins=120)
    total = pipeline.run_serial(batches, analysis)
    assert total.coordination.tolist() == [0] * 12 + [23 * 108]
    r, g = pipeline.radial_distribution(total, analysis)
    assert abs(r[np.argmax(g)] - 3.61 / np.sqrt(2)) <= 0.025


@pytest.mark.parametrize("runner", ["serial", "threads", "dask"])
@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda text: text[: text.rindex("\n", 0, -1) + 1], "XDATCAR: frame 23 does not hold a configuration line"),
        (lambda text: text.replace("0.", "x.", 1), "frame 1: XDATCAR: cannot parse 'x."),
    ],
    ids=["truncated last frame", "bad number"],
)
def test_a_bad_frame_is_named(pipeline, request, copper, tmp_path, runner, damage, message):
    header_end = copper.read_text().index("Direct configuration")
    text = copper.read_text()
    path = tmp_path / "XDATCAR"
    path.write_text(text[:header_end] + damage(text[header_end:]))
    batches, analysis = prepare(pipeline, path, 4)
    with pytest.raises(ValueError, match="^" + message.replace(".", r"\.")):
        if runner == "serial":
            pipeline.run_serial(batches, analysis)
        elif runner == "threads":
            pipeline.run_threads(batches, analysis, 2)
        else:
            pipeline.run_dask(request.getfixturevalue("client"), batches, analysis)


def test_command_line_on_a_running_scheduler(pipeline, client, tmp_path, capsys):
    """The script against an existing cluster (--scheduler): it generates its
    trajectory, checks the workers' result against the serial loop and,
    where matplotlib is installed, saves the RDF plot."""
    plot = tmp_path / "rdf.png"
    options = ["--plot", str(plot)] if importlib.util.find_spec("matplotlib") else []
    status = pipeline.main(["--frames", "12", "--cells", "2", "--scheduler", client.scheduler.address, *options])
    out = capsys.readouterr().out
    assert status == 0
    assert "XDATCAR: 12 frames of 32 atoms (32 Cu)" in out
    assert "same result as the serial loop" in out
    assert plot.is_file() == bool(options)


def test_command_line_on_threads(pipeline, capsys):
    """--threads runs the frames on thread pools of this process; with the
    interpreter lock the script says that threads add no speed and points to
    worker processes."""
    status = pipeline.main(["--frames", "6", "--cells", "2", "--batch", "2", "--threads", "1", "2"])
    out = capsys.readouterr().out
    assert status == 0
    assert out.count("same result as the serial loop") == 2
    assert "2 threads" in out and "Dask, " not in out
    assert ("worker processes (--workers)" in out) == pipeline.interpreter_lock_enabled()
