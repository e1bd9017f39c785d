"""The benchmarks' results files, read and formatted for the performance page.

A results file (``python -m bench.run --json PATH``) is one JSON object: the
command that made it, the machine, the versions, the date and a list of
tables, each with a title, column names, rows and optional notes. Fields a
file leaves out are reported as not recorded, so older and newer files both
render; a file that is not such an object raises ``ValueError`` naming it.
"""
from __future__ import annotations

import json
import math
import pathlib
from dataclasses import dataclass
from typing import Any

NOT_RECORDED = "not recorded"


@dataclass(frozen=True)
class Table:
    title: str
    columns: list[str]
    rows: list[list[str]]
    notes: str


@dataclass(frozen=True)
class Results:
    source: str
    command: str
    setting: str
    tables: list[Table]


def cell(value: Any) -> str:
    """A table cell: numbers to four significant digits, whole numbers of
    ten thousand or more in full, missing values as a dash."""
    if value is None:
        return "–"
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return str(value)
    if isinstance(value, int):
        return str(value)
    if not math.isfinite(value):
        return str(value)
    if abs(value) >= 1e4:
        return f"{value:.0f}"
    return f"{value:.4g}"


def _setting(data: dict[str, Any]) -> str:
    """Where and with what the command ran, in one line."""
    parts = [f"machine: {data.get('machine') or NOT_RECORDED}"]
    for key, label in (("python", "CPython"), ("numpy", "numpy"), ("scipy", "scipy")):
        if data.get(key):
            parts.append(f"{label} {data[key]}")
    if data.get("blas_threads") is not None:
        parts.append(f"BLAS threads: {data['blas_threads']}")
    parts.append(f"date: {data.get('date') or NOT_RECORDED}")
    return "; ".join(parts)


def _table(raw: dict[str, Any], source: str) -> Table:
    if not isinstance(raw, dict):
        raise ValueError(f"{source}: a table is not an object")
    columns = [str(c) for c in raw.get("columns", [])]
    rows = []
    for row in raw.get("rows", []):
        if not isinstance(row, list):
            raise ValueError(f"{source}: a row of {raw.get('title', 'a table')!r} is not a list")
        rows.append([cell(value) for value in row])
    # Every row as wide as the widest, so that a short row or header still
    # makes a rectangular table.
    width = max([len(columns)] + [len(row) for row in rows])
    padded = [line + [""] * (width - len(line)) for line in [columns] + rows]
    return Table(str(raw.get("title", "")), padded[0], padded[1:], str(raw.get("notes") or ""))


def load(path: pathlib.Path) -> Results:
    try:
        data = json.loads(path.read_text())
    except json.JSONDecodeError as error:
        raise ValueError(f"{path.name}: not JSON ({error})") from None
    if not isinstance(data, dict):
        raise ValueError(f"{path.name}: not a results object")
    tables = data.get("tables", [])
    if not isinstance(tables, list):
        raise ValueError(f"{path.name}: 'tables' is not a list")
    return Results(
        source=path.name,
        command=str(data.get("command") or NOT_RECORDED),
        setting=_setting(data),
        tables=[_table(raw, path.name) for raw in tables],
    )
