"""Where the cells are evaluated: local processes or a Dask cluster. Each
runner yields (task index, cell) as cells complete."""
from __future__ import annotations

import contextlib
import multiprocessing
import signal
import threading
from collections.abc import Iterator, Sequence
from typing import Any

from velmora.study.cells import CellTask, Results, evaluate_numbered


def _worker_ignores_sigint() -> None:
    # A Ctrl-C reaches the whole process group; the study stops its workers
    # itself. A SIGINT held back since the worker was started goes with the
    # ignored disposition.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


@contextlib.contextmanager
def sigint_held() -> Iterator[None]:
    """A Ctrl-C inside is acted on when the block ends: the handler in
    place then gets it. Processes and threads started inside begin with
    SIGINT blocked (a worker unblocks it once it ignores it), so a Ctrl-C
    while they start reaches only this process, which stops them. An
    ignored SIGINT stays ignored."""
    if threading.current_thread() is not threading.main_thread():
        # Signal handlers are the main thread's.
        yield
        return
    received: list[int] = []
    previous = signal.getsignal(signal.SIGINT)
    if previous is not signal.SIG_IGN:
        signal.signal(signal.SIGINT, lambda signum, frame: received.append(signum))
    masked = hasattr(signal, "pthread_sigmask")
    if masked:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        if masked:
            # One that came meanwhile arrives now, to the recorder or, if
            # the interpreter runs handlers only after the next line, to the
            # previous handler itself.
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        signal.signal(signal.SIGINT, previous)
        if received:
            signal.raise_signal(signal.SIGINT)


@contextlib.contextmanager
def sigint_ignored() -> Iterator[None]:
    """Processes started inside by a fresh interpreter (as Dask's nannies
    start their workers) inherit an ignored SIGINT, which Python keeps
    ignored; a Ctrl-C while they start is lost."""
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def run_local(tasks: Sequence[CellTask], workers: int | None = None) -> Results:
    """Evaluates the tasks in local processes. The workers ignore SIGINT, so
    Ctrl-C reaches this process alone; closing the generator (as an
    interruption does) ends them at once."""
    pool = None
    try:
        with sigint_held():
            pool = multiprocessing.Pool(workers, initializer=_worker_ignores_sigint)
        yield from pool.imap_unordered(evaluate_numbered, enumerate(tasks))
    finally:
        if pool is not None:
            with sigint_held():
                pool.terminate()
                pool.join()


def run_dask(client: Any, tasks: Sequence[CellTask]) -> Results:
    """The same on a Dask cluster through `client` (a distributed.Client).
    Closing the generator cancels the tasks that have not finished; a task
    already running on a remote worker ends with its cell."""
    from distributed import as_completed

    # pure=False: equal arguments still make separate tasks, one per cell.
    futures = client.map(evaluate_numbered, list(enumerate(tasks)), pure=False)
    try:
        for future in as_completed(futures):
            yield future.result()
    finally:
        client.cancel([f for f in futures if not f.done()])
