"""Native kernels for atomistic simulation.

The extension modules are imported on demand:

- ``velkor._pairscan``: cell-list neighbour lists of periodic configurations;
- ``velkor._coordblocks``: POSCAR, XDATCAR and simple XYZ atom blocks;
- ``velkor._framelines``: extended-XYZ atom lines under a column layout.
"""

__version__ = "0.1.0"
