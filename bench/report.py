"""The results file a benchmark writes with --json PATH: one object that
names the command, the machine, the versions, the BLAS threads and the date,
and holds the tables, each a title, its columns, its rows and an optional
note. The docs' performance page is generated from these files."""
import datetime
import json
import os
import platform
import sys

import numpy as np
import scipy


def machine():
    """The CPU model and the number of cores."""
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            model = next(line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{model}, {os.cpu_count()} cores"


def blas_threads():
    """The threads the BLAS library uses now (None where threadpoolctl is
    missing or no BLAS is found)."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return None
    counts = {pool["num_threads"] for pool in threadpool_info() if pool.get("user_api") == "blas"}
    return counts.pop() if len(counts) == 1 else None


def table(title, columns, rows, notes=None):
    made = {"title": title, "columns": list(columns), "rows": rows}
    if notes:
        made["notes"] = notes
    return made


def write(path, command, tables):
    """Writes the results file of a run of `command` (as a user types it)."""
    results = {
        "command": command,
        "machine": machine(),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "scipy": scipy.__version__,
        "blas_threads": blas_threads(),
        "date": datetime.date.today().isoformat(),
        "tables": tables,
    }
    with open(path, "w") as out:
        json.dump(results, out, indent=1)
        out.write("\n")


def command_line():
    """The command this process runs, as typed from the repository's root,
    without the results file's own option."""
    spec = getattr(sys.modules["__main__"], "__spec__", None)
    program = f"python -m {spec.name}" if spec is not None else "python " + os.path.relpath(sys.argv[0])
    words, arguments = [program], iter(sys.argv[1:])
    for word in arguments:
        if word == "--json":
            next(arguments, None)
        elif not word.startswith("--json="):
            words.append(word)
    return " ".join(words)
