"""Writes data/water_box.poscar: 64 rigid water molecules (192 atoms) in a cubic
periodic box at liquid density, on a jittered grid with random orientations.
The file is committed; this script documents how it was made (seeded, so it
reproduces the same file)."""

import pathlib

import numpy as np

rng = np.random.default_rng(20261215)
n_side, spacing = 4, 3.104  # 64 molecules in (12.416 A)^3: 0.0334 molecules per A^3
box = n_side * spacing
oh, angle = 0.9572, np.deg2rad(104.52)

oxygens, hydrogens = [], []
for ix in range(n_side):
    for iy in range(n_side):
        for iz in range(n_side):
            o = (np.array([ix, iy, iz]) + 0.5) * spacing + rng.uniform(-0.25, 0.25, 3)
            q, _ = np.linalg.qr(rng.normal(size=(3, 3)))  # random rotation
            h1 = np.array([oh, 0.0, 0.0])
            h2 = oh * np.array([np.cos(angle), np.sin(angle), 0.0])
            oxygens.append(o)
            hydrogens += [o + q @ h1, o + q @ h2]

lines = ["water box: 64 molecules at liquid density", "1.0"]
lines += [f"  {row[0]:.10f}  {row[1]:.10f}  {row[2]:.10f}" for row in np.eye(3) * box]
lines += ["O H", "64 128", "Cartesian"]
lines += [f"  {p[0]:.10f}  {p[1]:.10f}  {p[2]:.10f}" for p in oxygens + hydrogens]
out = pathlib.Path(__file__).parent / "data" / "water_box.poscar"
out.write_text("\n".join(lines) + "\n")
print(f"wrote {out}")
