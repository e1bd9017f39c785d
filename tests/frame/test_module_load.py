"""Loading the modules: what they bind, in which order, and how a failed load
reports itself. Each case runs in a fresh interpreter."""
import json
import subprocess
import sys
import textwrap

import pytest


def run(code):
    """Runs `code` in a new interpreter and returns the JSON it prints last."""
    completed = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.strip().splitlines()[-1])


FAILED_IMPORT = """
import builtins, json, sys, traceback
saved_builtins = dict(vars(builtins))
{prepare}
try:
    import {module}
except BaseException as error:
    # traceback itself needs the builtins back (3.13's uses range).
    vars(builtins).update(saved_builtins)
    entries = [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(error.__traceback__)
               if f.filename.startswith("velmora/")]
    print(json.dumps({{"type": type(error).__name__, "message": str(error), "entries": entries,
                      "left": "{module}" in sys.modules}}))
"""


@pytest.mark.parametrize(
    "module, prepare, error_type, message, at_first_line",
    [
        ("velmora.rates", "sys.modules['velmora.orlisk'] = None", "ModuleNotFoundError",
         "import of velmora.orlisk halted; None in sys.modules", False),
        ("velmora.rates", "sys.modules['numpy'] = None", "ModuleNotFoundError",
         "import of numpy halted; None in sys.modules", False),
        # An attribute missing from the package is "cannot import name".
        ("velmora.rates", "import types, velmora; sys.modules['velmora.orlisk'] = types.ModuleType('x')",
         "ImportError", "cannot import name orlisk", False),
        ("velmora.orlisk", "import builtins; del builtins.range", "NameError",
         "name 'range' is not defined", True),
        ("velmora.rates", "import builtins; del builtins.ValueError", "NameError",
         "name 'ValueError' is not defined", True),
    ],
)
def test_failed_load(module, prepare, error_type, message, at_first_line):
    result = run(FAILED_IMPORT.format(module=module, prepare=prepare))
    assert (result["type"], result["message"]) == (error_type, message)
    (entry,) = [e for e in result["entries"] if e[2] == "init " + module]
    assert entry[0] == module.replace(".", "/")
    assert (entry[1] == 1) == at_first_line
    # A failed load leaves nothing half-made behind for the next import.
    assert result["left"] is False


def test_a_failed_load_can_be_retried():
    result = run("""
        import json, sys
        sys.modules['velmora.orlisk'] = None
        try:
            import velmora.rates
        except ImportError:
            pass
        del sys.modules['velmora.orlisk']
        import velmora.rates
        print(json.dumps(velmora.rates.dc.__name__))
    """)
    assert result == "velmora.orlisk"


def test_orlisk_loads_first_and_rates_is_registered_before_its_statements():
    result = run("""
        import json, sys
        seen = []

        class Watch:
            def find_spec(self, name, path=None, target=None):
                if name.startswith("velmora."):
                    seen.append((name, sorted(m for m in sys.modules if m.startswith("velmora."))))
                return None

        sys.meta_path.insert(0, Watch())
        import velmora.rates
        print(json.dumps(seen))
    """)
    names = [name for name, _ in result]
    assert names.index("velmora.rates") < names.index("velmora.orlisk")
    # While velmora.rates runs its statements it is already in sys.modules.
    loaded_when_orlisk_searched = dict(result)["velmora.orlisk"]
    assert "velmora.rates" in loaded_when_orlisk_searched


def test_imports_try_the_package_first():
    result = run("""
        import json, sys, types
        sys.modules["velmora.numpy"] = types.ModuleType("velmora.numpy")
        import velmora.orlisk
        print(json.dumps(velmora.orlisk.np.__name__))
    """)
    assert result == "velmora.numpy"


def test_the_load_reports_profiler_events():
    result = run("""
        import json, sys
        events = []
        def profile(frame, event, arg):
            if frame.f_code.co_name.startswith("PyInit_"):
                events.append([event, frame.f_code.co_name, frame.f_code.co_filename,
                               frame.f_code.co_firstlineno, repr(arg)])
        sys.setprofile(profile)
        import velmora.rates
        sys.setprofile(None)
        print(json.dumps(events))
    """)
    assert result == [
        ["call", "PyInit_rates", "velmora/rates", 1, "None"],
        ["call", "PyInit_orlisk", "velmora/orlisk", 1, "None"],
        ["return", "PyInit_orlisk", "velmora/orlisk", 1, "None"],
        ["return", "PyInit_rates", "velmora/rates", 1, "None"],
    ]


def test_the_version_check_is_silent_on_the_interpreter_built_for():
    result = run("""
        import json, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import velmora.rates
        print(json.dumps([str(w.message) for w in caught if "compiletime" in str(w.message)]))
    """)
    assert result == []


def test_the_modules_import_each_other_only_as_described():
    result = run("""
        import json, sys
        import velmora
        before = set(sys.modules)
        import velmora.orlisk
        print(json.dumps(sorted(m for m in set(sys.modules) - before if m.startswith("velmora"))))
    """)
    assert result == ["velmora.orlisk"]


def test_the_modules_share_one_native_core():
    # One exit wait and one status registry, whichever module loads first
    # and however many load: the process state lives in one library.
    result = run("""
    import atexit, json
    import numpy, scipy.optimize  # register exit functions of their own
    before = atexit._ncallbacks()
    import velmora.sundrel, velmora.orlisk, velmora.rates, velmora._native
    print(json.dumps({"callbacks": atexit._ncallbacks() - before,
                      "status": sorted(velmora._native.status())}))
    """)
    assert result == {"callbacks": 1,
                      "status": ["velmora.orlisk", "velmora.rates", "velmora.sundrel"]}


# How a test makes the load fail where it examines numpy, and mends it: in
# the probes, which run numpy's functions, and in the import of numpy's C
# API, which reads the table of functions its core module publishes.
NUMPY_FAILURES = {
    "probes": ("multiply = numpy.multiply; numpy.multiply = failing",
               "numpy.multiply = multiply"),
    "C API": ("umath = numpy._core._multiarray_umath; table = umath._ARRAY_API; "
              "del umath._ARRAY_API; umath.__getattr__ = failing",
              "umath._ARRAY_API = table; del umath.__getattr__"),
}


@pytest.mark.parametrize("where", list(NUMPY_FAILURES))
@pytest.mark.parametrize(
    "raised, propagates",
    [("KeyboardInterrupt", True), ("SystemExit", True), ("MemoryError", True),
     ("ZeroDivisionError", False)],
)
def test_an_error_in_the_numpy_probes_at_load(raised, propagates, where):
    # The load runs numpy. Ctrl-C, a signal handler's SystemExit or a lack
    # of memory meanwhile leaves the import, which can be tried again; any other failure only
    # switches the fast paths off, and the status says why.
    fail, mend = NUMPY_FAILURES[where]
    result = run(f"""
    import json, sys
    import numpy
    def failing(*args, **kwargs):
        raise {raised}
    {fail}
    try:
        import velmora.rates
        outcome = "loaded"
    except {raised}:
        outcome = "raised"
    left = [name for name in ("velmora.rates", "velmora.orlisk") if name in sys.modules]
    {mend}
    import velmora.rates, velmora._native
    status = velmora._native.status()["velmora.rates"]
    print(json.dumps({{"outcome": outcome, "left": left, "fast_paths": status["fast_paths"],
                      "off_reason": status["off_reason"]}}))
    """)
    if propagates:
        assert result == {"outcome": "raised", "left": [], "fast_paths": True, "off_reason": None}
    else:
        assert result["outcome"] == "loaded" and not result["fast_paths"]
        assert result["off_reason"].startswith(f"numpy could not be examined: {raised}")
