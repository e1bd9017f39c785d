"""The console script velmora-study."""
from velmora.study import startup


def main() -> int:
    # The libraries take a moment to load; the study installs its own handler.
    startup.stop_on_interrupt_while_loading()
    try:
        from velmora.study import cli

        return cli.main()
    except KeyboardInterrupt:
        # Before cli.main had its own handling in place.
        return startup.interrupted_while_starting()
