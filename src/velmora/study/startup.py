"""Ctrl-C while the study's libraries load, before its own handling is in
place. Imports nothing but the standard library's signal and sys."""
import signal
import sys

_loading = True


def _stop_while_loading(signum: int, frame: object) -> None:
    if not _loading:
        # The study has run and put this handler back: what it wrote is
        # whole, and the process is on its way out.
        return
    print("interrupted while starting; nothing written", file=sys.stderr)
    sys.exit(130)


def stop_on_interrupt_while_loading() -> None:
    """A Ctrl-C from now until the study installs its own handler ends the
    process with status 130 and says that nothing was written."""
    signal.signal(signal.SIGINT, _stop_while_loading)


def loaded() -> None:
    """The study's own handler is in place: the one above, once put back,
    ignores a Ctrl-C."""
    global _loading
    _loading = False
