import pytest

from support import EXTENSION, IMPLEMENTATIONS, REFERENCE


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
