"""Ctrl-C while the study's libraries load, before its own handling is in
place. Imports nothing but the standard library's signal and sys."""
import signal
import sys

_loading = True
_interrupted_while_loading = False


def _stop_while_loading(signum: int, frame: object) -> None:
    global _interrupted_while_loading
    if not _loading:
        # The study has run and put this handler back: what it wrote is
        # whole, and the process is on its way out.
        return
    # Recorded as well as raised: code being loaded may catch what a signal
    # handler raises (a module probing numpy at load keeps going when a probe
    # fails), and the study then stops once it is loaded.
    _interrupted_while_loading = True
    raise KeyboardInterrupt


def stop_on_interrupt_while_loading() -> None:
    """A Ctrl-C from now until the study installs its own handler stops the
    study before it computes anything (see `loaded`)."""
    signal.signal(signal.SIGINT, _stop_while_loading)


def loaded() -> None:
    """The study's own handler is in place: the one above, once put back,
    ignores a Ctrl-C. Raises KeyboardInterrupt if a Ctrl-C came while the
    libraries loaded."""
    global _loading
    _loading = False
    if _interrupted_while_loading:
        raise KeyboardInterrupt


def interrupted_while_starting() -> int:
    """Says that nothing was written; the exit status of an interruption."""
    print("interrupted while starting; nothing written", file=sys.stderr)
    return 130
