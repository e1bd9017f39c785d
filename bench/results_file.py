"""The results file a benchmark writes with --json PATH: the command, the
machine, the versions, the date and its tables, which the documentation's
performance page renders (docs/_ext/benchtables.py reads them)."""
import datetime
import json
import os
import platform

import numpy as np


def machine():
    """The CPU model and the number of cores."""
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as handle:
            for line in handle:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores"


def write(path, command, tables, blas_threads=None):
    """Writes the results of `command`; each table is a dict of title,
    columns, rows and notes."""
    try:
        import scipy
        scipy_version = scipy.__version__
    except ImportError:
        scipy_version = None
    document = {"command": command, "machine": machine(), "python": platform.python_version(),
                "numpy": np.__version__, "scipy": scipy_version, "blas_threads": blas_threads,
                "date": datetime.date.today().isoformat(), "tables": tables}
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as handle:
        json.dump(document, handle, indent=1)
        handle.write("\n")
