"""Calls at the interpreter's edges: a daemon thread inside a call when the
interpreter exits, calls that reach the recursion limit, and an inner
function called while the garbage collector clears the variables it
captured. Each case runs in a fresh interpreter, which must end normally:
these once aborted or crashed the process."""
import json
import subprocess
import sys
import textwrap

import pytest

import testkit


def run(code, options=()):
    """Runs `code` in a new interpreter; the JSON it prints last."""
    completed = subprocess.run(
        [sys.executable, *options, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=120, cwd=testkit.ROOT,
    )
    assert completed.returncode == 0, completed.stderr[-3000:]
    return json.loads(completed.stdout.strip().splitlines()[-1])


DEV_MODES = [pytest.param((), id="plain"), pytest.param(("-X", "dev"), id="dev")]


# The modules bound to a stand-in for numpy: the functions take their numpy
# paths, whose numpy calls release the interpreter lock.
FORCED_NUMPY = """
from testkit.forced_numpy import take_numpy_code
take_numpy_code([velmora.rates, velmora.orlisk])
"""


@pytest.mark.parametrize(
    "prepare, call",
    [
        ("", "velmora.orlisk.det_minors(np.eye(8))"),
        (FORCED_NUMPY, "velmora.orlisk.det_minors(np.eye(8))"),
        (FORCED_NUMPY, "velmora.rates.rate_dc(np.ones(4), np.eye(4), [1.0] * 3, [1.5] * 3, 0.1)"),
        ("", "velmora.sundrel.opt_dc(np.array([1.0, 1.0, 0.5]), np.zeros((3, 3)), 2.0)"),
    ],
    ids=["fast path", "numpy path", "nested numpy path", "inner functions"],
)
def test_exit_with_a_daemon_thread_inside_a_call(prepare, call):
    # The thread is ended while it waits for the interpreter lock inside a
    # call; the process once aborted ("exception not rethrown") every time.
    code = f"""
    import json, threading, time
    import numpy as np
    import velmora.orlisk, velmora.rates, velmora.sundrel
    {textwrap.indent(prepare, "    ").strip()}
    def work():
        while True:
            {call}
    threading.Thread(target=work, daemon=True).start()
    time.sleep(0.2)
    print(json.dumps("exiting"))
    """
    for _ in range(5):
        assert run(code) == "exiting"


# Exit steps that wait for a worker inside its calls: the worker is given
# either its results or an error, and the process exits at once. `{early}`
# runs before the modules are imported (an atexit function registered
# then runs after theirs), `{late}` after.
EXIT_STEP = """
import atexit, json, sys, threading, time
stop = threading.Event()
lock = threading.Lock()
workers = []

def call():
    {call}

def work():
    while not stop.is_set():
        {guarded}

def start_worker():
    try:
        worker = threading.Thread(target=work, daemon=True)
        worker.start()
        workers.append(worker)
    except RuntimeError:  # 3.12 starts no thread once the exit has begun
        pass

def finish():
    {finish}

{early}
import numpy as np
import velmora.orlisk, velmora.rates
{prepare}
{late}
time.sleep(0.2)
print(json.dumps("exiting"))
"""

EXIT_STEP_CALLS = [
    pytest.param("", "velmora.rates.rate_ub(np.ones(3), np.eye(3), 1.5)", id="fast path"),
    pytest.param(FORCED_NUMPY, "velmora.orlisk.det_minors(np.eye(6))", id="numpy path"),
]

STOP_AND_JOIN = "stop.set()\n    for worker in workers: worker.join()"
EXIT_STEP_ORDERS = {
    "joined, registered before import": dict(
        guarded="call()", finish=STOP_AND_JOIN, early="atexit.register(finish)",
        late="start_worker()"),
    "joined, registered after import": dict(
        guarded="call()", finish=STOP_AND_JOIN, early="",
        late="atexit.register(finish); start_worker()"),
    "lock held around the call": dict(
        guarded="with lock: call()",
        finish="with lock: stop.set()\n    for worker in workers: worker.join()",
        early="atexit.register(finish)", late="start_worker()"),
    "worker started by an exit step": dict(
        guarded="call()",
        finish="start_worker(); time.sleep(0.2)\n    " + STOP_AND_JOIN,
        early="atexit.register(finish)", late=""),
    "unjoined worker started by an exit step": dict(
        guarded="call()", finish="start_worker(); time.sleep(0.2)",
        early="atexit.register(finish)", late=""),
}


@pytest.mark.parametrize("prepare, call", EXIT_STEP_CALLS)
@pytest.mark.parametrize("order", list(EXIT_STEP_ORDERS))
def test_exit_steps_that_wait_for_a_worker_inside_calls(order, prepare, call):
    code = EXIT_STEP.format(call=call, prepare=prepare, **EXIT_STEP_ORDERS[order])
    for _ in range(4):
        # A hang is the fault (it once waited for ever in a few runs of 8).
        completed = subprocess.run([sys.executable, "-c", code], capture_output=True,
                                   text=True, timeout=30, cwd=testkit.ROOT)
        assert completed.returncode == 0, completed.stderr[-3000:]
        assert completed.stdout.split() == ['"exiting"']
        assert "Fatal Python error" not in completed.stderr


@pytest.mark.parametrize("options", DEV_MODES)
def test_python_recursion_ending_in_a_call(options):
    # The first error to pass through a module was once formatted at the
    # recursion limit by a helper that itself recursed without end.
    outcomes = run(
        """
        import json, sys
        import velmora.orlisk as O
        def deep(n):
            return deep(n - 1) if n else O.num2bv(5, 4)
        outcomes = []
        for k in range(10):
            try:
                outcomes.append(deep(sys.getrecursionlimit() - k))
            except RecursionError as error:
                outcomes.append(str(error))
        print(json.dumps(outcomes))
        """,
        options,
    )
    assert outcomes[-1] == [False, True, False, True]
    assert all(o == [False, True, False, True] or o.startswith("maximum recursion depth") for o in outcomes)


@pytest.mark.parametrize("options", DEV_MODES)
@pytest.mark.parametrize(
    "rebind, call, name",
    [
        ("O.orlisk_cts = O.orlisk", "O.orlisk(np.ones(2), np.zeros((2, 2)), [1.0], [1.0], 0.0)",
         "velmora.orlisk.orlisk"),
        ("R.dc = R; R.orlisk = R.rate_dc", "R.rate_dc(np.ones(2), np.zeros((2, 2)), [1.0], [1.0], 0.0)",
         "velmora.rates.rate_dc"),
    ],
    ids=["orlisk calls itself", "rate_dc calls itself"],
)
def test_module_functions_calling_each_other_without_end(options, rebind, call, name):
    error = run(
        f"""
        import json, sys, traceback
        import numpy as np
        import velmora.orlisk as O, velmora.rates as R
        definition = {{}}
        def profile(frame, event, arg):
            definition.setdefault(frame.f_code.co_name, frame.f_code.co_firstlineno)
        sys.setprofile(profile)
        try:
            {call}
        except Exception:
            pass
        sys.setprofile(None)
        {rebind}
        try:
            {call}
        except RecursionError as error:
            entries = [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(error.__traceback__)]
            print(json.dumps([str(error), entries[1:], definition]))
        """,
        options,
    )
    message, entries, definition = error
    assert message.startswith("maximum recursion depth exceeded")
    # One entry per call as the error passes outward, like any other error's,
    # at the statement that made the next call; the call that met the limit
    # on entry (not the interpreter, in the call itself) at its definition line.
    assert len(entries) > 100 and all(e[2] == name for e in entries)
    statement = entries[0]
    assert all(e == statement for e in entries[:-1])
    assert entries[-1] == statement or entries[-1] == [statement[0], definition[name.rsplit(".", 1)[1]], name]


def test_an_inner_function_called_while_its_record_is_cleared():
    # The budget dies while the collector clears the record of opt_ga's
    # variables; a weak reference's callback then calls lambda1, whose
    # variables are gone. It once read them as null and crashed.
    outcome = run(
        """
        import gc, json, traceback, types, weakref
        import numpy as np
        import velmora.sundrel as S

        outcome = {}

        class Budget(float):
            __slots__ = ("kept", "__weakref__")

            def __del__(self):
                # Run as the collector finalises the cycle, after it cleared the
                # weak references to it: these stay and fire during the clear.
                lambda1 = weakref.ref(self.kept)

                def call_lambda1(_):
                    try:
                        outcome["result"] = lambda1()(np.array([0.5]))
                    except Exception as error:
                        entries = traceback.extract_tb(error.__traceback__)
                        outcome["error"] = [type(error).__name__, [e.name for e in entries]]

                outcome["watch"] = weakref.ref(self, call_lambda1)

        def keep(fun, x0, bounds, constraints):
            budget.kept = constraints["fun"]
            return types.SimpleNamespace(x=x0)

        S.optimize = types.SimpleNamespace(minimize=keep)
        gc.collect()
        budget = Budget(2.0)
        # Frozen, the budget joins the oldest objects last: the record
        # before it is cleared first.
        gc.freeze()
        S.opt_ga(np.array([1.0, 1.0]), np.zeros((2, 2)), budget)
        del budget
        gc.collect()
        gc.unfreeze()
        gc.collect()
        print(json.dumps(outcome["error"]))
        """
    )
    assert outcome == ["ReferenceError", ["call_lambda1", "velmora.sundrel.opt_ga.lambda1"]]
