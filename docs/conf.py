"""Sphinx configuration of velmora's documentation site.

Build it from the repository's root, with the package installed:

    pip install ".[docs]" && sphinx-build -W -b html docs docs/_build/html
"""
import pathlib
import sys

DOCS = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))

import velmora  # noqa: E402  (the installed package, for its version)

project = "velmora"
author = "the velmora developers"
copyright = "2026, the velmora developers"
release = velmora.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    # MathJax copied into the site, so that its formulas render offline too.
    "sphinx-mathjax-offline",
    "sphinx.ext.napoleon",
    "bench_results",
]

source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
myst_enable_extensions = ["dollarmath", "amsmath", "deflist"]
myst_heading_anchors = 3

# velmora.optimal's docstrings are written in the numpydoc format; napoleon
# renders their sections (and reads the Google format as well).
napoleon_numpy_docstring = True
napoleon_google_docstring = True
napoleon_use_rtype = False
# The docstrings give the types in words; the annotations would repeat them
# as numpy.typing aliases.
autodoc_typehints = "none"
autodoc_member_order = "bysource"

html_theme = "alabaster"
html_static_path = ["_static"]
html_title = f"velmora {release}"
html_theme_options = {"description": "Achievable rates with compress-and-forward helpers", "page_width": "1080px"}


def _constant_doc(app, what, name, obj, options, lines):
    """velmora.optimal's limits are documented where they are defined, in its
    private submodules: their attribute docstrings, as written, stand for the
    docstring of the number's type. Connected after napoleon, which would
    read a colon in their first line as a type."""
    if what != "data" or not name.startswith("velmora.optimal."):
        return
    import pkgutil

    import velmora.optimal
    from sphinx.pycode import ModuleAnalyzer

    attribute = name.rsplit(".", 1)[1]
    for module in pkgutil.iter_modules(velmora.optimal.__path__, "velmora.optimal."):
        docs = ModuleAnalyzer.for_module(module.name).find_attr_docs()
        if ("", attribute) in docs:
            lines[:] = [line for line in docs[("", attribute)]]
            return


def setup(app):
    app.connect("autodoc-process-docstring", _constant_doc, priority=600)
