"""What the tests and the benchmarks share: the registry of the modules'
functions (registry), the plain-Python reference they must equal
(reference), the instances they are called on (instances), the forms
researchers pass arguments in (forms), the byte-exact comparison of
outcomes (same), stand-ins for numpy and scipy (standins), the fast paths
against the numpy code (differential), watching calls through the
profiler, tracebacks and sys.monitoring (observe), the memory check
(memory) and hostile arguments (hostile_inputs).

The package imports from the repository's root: pytest puts the root on
the path (pyproject.toml), and the benchmarks run as modules from it
(`python -m bench.run`)."""
import pathlib

# The repository's root, where a fresh interpreter started there finds this package.
ROOT = pathlib.Path(__file__).resolve().parents[1]
