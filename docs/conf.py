"""Sphinx configuration of the velkor documentation.

Build with the package installed (the reference is read from the installed
extension modules and the stubs beside them):

    pip install ".[docs]" && sphinx-build -W --keep-going docs docs/_build/html
"""

import os
import pathlib
import sys

import velkor

sys.path.insert(0, str(pathlib.Path(__file__).parent / "_ext"))
# autodoc reads the extension modules themselves, whose docstrings are the
# reference, not the stubs beside them (which Sphinx 8.2 and later would
# import in their place); stubdoc adds the stubs' types.
os.environ["SPHINX_AUTODOC_IGNORE_NATIVE_MODULE_TYPE_STUBS"] = "1"

project = "velkor"
author = "The velkor developers"
copyright = "The velkor developers"
release = version = velkor.__version__

extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx.ext.napoleon", "stubdoc"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
# docs/README.md describes this folder for readers of the repository.
exclude_patterns = ["_build", "README.md"]

# The docstrings are NumPy style; their section names include "Other
# Parameters" and "Arguments", which napoleon reads as parameter lists.
napoleon_google_docstring = False
napoleon_numpy_docstring = True
autodoc_default_options = {"members": True}
autodoc_member_order = "bysource"  # the order of each module's __all__
maximum_signature_line_length = 100  # the typed signatures: one parameter per line

myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

html_theme = "furo"
html_title = f"velkor {release}"
