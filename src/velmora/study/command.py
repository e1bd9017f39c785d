"""The console script velmora-study."""
from velmora.study.startup import stop_on_interrupt_while_loading


def main() -> int:
    # The libraries take a moment to load; the study installs its own handler.
    stop_on_interrupt_while_loading()
    from velmora.study import cli

    return cli.main()
