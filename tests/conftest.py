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
