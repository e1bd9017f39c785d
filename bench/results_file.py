"""The results file a benchmark writes with --json PATH: the command, the
machine, the versions, the date and its tables, which the documentation's
performance page renders (docs/_ext/benchtables.py reads them)."""
import datetime
import json
import os
import platform
import sys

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


def blas_threads():
    """The threads the BLAS library uses now (None where threadpoolctl is
    missing or no single BLAS count is found)."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return None
    counts = {pool["num_threads"] for pool in threadpool_info() if pool.get("user_api") == "blas"}
    return counts.pop() if len(counts) == 1 else None


def command_line():
    """The command this process runs, as typed from the repository's root,
    without the results file's own option."""
    run_as = getattr(sys.modules["__main__"], "__spec__", None)
    program = f"python -m {run_as.name}" if run_as is not None else "python " + os.path.relpath(sys.argv[0])
    words, arguments = [program], iter(sys.argv[1:])
    for word in arguments:
        if word == "--json":
            next(arguments, None)
        elif not word.startswith("--json="):
            words.append(word)
    return " ".join(words)


def table(title, columns, rows, notes=None):
    """One table of a results file."""
    made = {"title": title, "columns": list(columns), "rows": rows}
    if notes:
        made["notes"] = notes
    return made
