"""Ctrl-C while the study's libraries load, before its own handling is in
place. Imports nothing but the standard library's signal and sys."""
import signal
import sys

_loading = True
_interrupted_while_loading = False


def _stop_while_loading(signum: int, frame: object) -> None:
    global _interrupted_while_loading
    # Only recorded: raised here, an exception could come out of a weakref
    # callback or a module's teardown (printed as ignored, and the Ctrl-C
    # lost) or out of a module's initialisation (caught there). The study
    # stops once it is loaded, before it computes anything.
    if _loading:
        _interrupted_while_loading = True


def stop_on_interrupt_while_loading() -> None:
    """A Ctrl-C from now until the study installs its own handler stops the
    study before it computes anything (see `loaded`); once the handler is
    put back, a Ctrl-C is ignored."""
    signal.signal(signal.SIGINT, _stop_while_loading)


def loaded() -> None:
    """The study's own handler is in place. Raises KeyboardInterrupt if a
    Ctrl-C came while the libraries loaded."""
    global _loading
    _loading = False
    if _interrupted_while_loading:
        raise KeyboardInterrupt


def interrupted_while_starting() -> int:
    """Says that nothing was written; the exit status of an interruption."""
    print("interrupted while starting; nothing written", file=sys.stderr)
    return 130
