"""The suite by layer: modules/, each module's worked examples and its
comparison with the reference; frame/, what all functions share (binding,
function objects, tracebacks, profiler events, name resolution, loading,
inner functions), driven by testkit's registry; fastpath/, the native
computations against the numpy code through testkit.differential's one
harness and testkit.forms' one table of argument forms; robustness/,
hostile inputs, leaks, threads, signals and the interpreter's edges;
optimal/ and study/, velmora.optimal and the study script. The long runs
(bench/fuzz.py, the fast-path tests on numpy's own determinants) are CI
steps."""
import os

import pytest
from hypothesis import settings

from testkit.registry import EXTENSION, IMPLEMENTATIONS, REFERENCE

# CI draws the same examples on every run, so that its verdict is the code's
# and not the draw's; local runs explore afresh each time (and
# bench/hostile.py runs long).
settings.register_profile("ci", derandomize=True)
if os.environ.get("CI"):
    settings.load_profile("ci")


@pytest.fixture
def restore_globals():
    """Puts back every module global a test rebinds or deletes."""
    saved = [(m, dict(vars(m))) for m in EXTENSION.modules + REFERENCE.modules]
    yield
    for module, namespace in saved:
        vars(module).clear()
        vars(module).update(namespace)


@pytest.fixture(params=list(IMPLEMENTATIONS))
def impl(request):
    """The extension and the reference in turn, each as `.rates` and `.orlisk`."""
    return IMPLEMENTATIONS[request.param]
