"""Ctrl-C stops the long subset loops: SIGINT becomes KeyboardInterrupt
inside the call, with the functions' traceback entries, and nothing leaks."""
import os
import signal
import sys
import threading
import time

import numpy as np
import pytest

import velmora.orlisk
from support import assert_no_leak, entries

pytestmark = pytest.mark.skipif(
    threading.current_thread() is not threading.main_thread(), reason="signals need the main thread"
)

N = 20


def interrupt_soon(delay=0.3):
    timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


@pytest.mark.parametrize(
    "call, innermost",
    [
        (lambda: velmora.orlisk.det_minors(np.eye(N)), "velmora.orlisk.det_minors"),
        (lambda: velmora.orlisk.num2bv(5, 10**6), "velmora.orlisk.num2bv"),
        (lambda: velmora.orlisk.orlisk_cts(np.ones(N), np.zeros((N, N)), np.ones(N - 1),
                                           np.ones(N - 1), 0.0),
         "velmora.orlisk.orlisk_cts"),
    ],
)
def test_sigint_interrupts_the_call(call, innermost):
    timer = interrupt_soon()
    try:
        with pytest.raises(KeyboardInterrupt) as error:
            call()
    finally:
        timer.cancel()
    names = [entry[2] for entry in entries(error.value)]
    assert innermost in names


def test_an_interrupted_call_leaks_nothing():
    def interrupted():
        timer = interrupt_soon(0.05)
        try:
            velmora.orlisk.det_minors(np.eye(N))
        except KeyboardInterrupt:
            pass
        finally:
            timer.cancel()
        time.sleep(0.01)

    assert_no_leak(lambda rounds: [interrupted() for _ in range(rounds)], 5)
