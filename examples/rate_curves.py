"""Average achievable rates against the helpers' total bit budget: the study
of velmora.study (also `velmora-study` and `python -m velmora.study`).

    python examples/rate_curves.py                      # local processes
    python examples/rate_curves.py --dask local         # a throw-away Dask cluster
    python examples/rate_curves.py --dask tcp://host:8786
    python examples/rate_curves.py --helpers 1 2 4 8 --interference 0.1 1 10 --format pdf

`--help` lists the options; docs/study.md describes the outputs.
"""
import sys

from velmora.study.command import main

if __name__ == "__main__":
    sys.exit(main())
