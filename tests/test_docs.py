"""The documentation site as a reader takes it: every example of its pages
prints what the page says (the examples of velmora.optimal's docstrings,
which its API page shows, run in test_optimal), no page carries a Python
example that nothing runs, and the benchmarks' results files render as the
performance page shows them."""
import doctest
import json
import pathlib
import re
import sys
import warnings

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"
PAGES = sorted(p for p in DOCS.rglob("*.md") if "_build" not in p.parts)

sys.path.insert(0, str(DOCS / "_ext"))
import benchtables  # noqa: E402

FENCE = re.compile(r"^(```+|~~~+)[ \t]*([^\n`]*)\n(.*?)^\1[ \t]*$", re.M | re.S)
# Fences that hold no Python: shell commands, program output, directives.
NOT_PYTHON = {"console", "sh", "bash", "text", "none", ""}


def fences(page):
    """(line number, info string, body) of every fenced block of a page."""
    text = page.read_text()
    for match in FENCE.finditer(text):
        yield text.count("\n", 0, match.start()) + 1, match.group(2).strip(), match.group(3)


def is_session(info, body):
    """A console example: a ```pycon block, or a ```python block written as
    a session."""
    return info == "pycon" or (info == "python" and body.lstrip().startswith(">>>"))


def page_session(page):
    """The page's console examples as one doctest, run in order in one
    namespace as a reader would type them."""
    parts, first = [], None
    for line, info, body in fences(page):
        if is_session(info, body):
            first = first or line
            parts.append(body)
    if not parts:
        return None
    name = str(page.relative_to(ROOT))
    return doctest.DocTestParser().get_doctest("\n".join(parts), {}, name, name, first)


def run(test):
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    report = []
    with warnings.catch_warnings():
        # scipy's cast of opt_dc's complex64 bound, which the pages mention.
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
    return runner.tries


SESSIONS = [s for s in (page_session(p) for p in PAGES) if s is not None]


@pytest.mark.parametrize("test", SESSIONS, ids=lambda t: t.name)
def test_examples_print_what_the_docs_say(test):
    assert run(test) > 0


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(DOCS)))
def test_every_python_example_is_run(page):
    # A ```python block that is not a session would be an example nothing
    # checks; sessions are run above, and the other fences are commands or
    # output.
    for line, info, body in fences(page):
        language = info.split()[0] if info else ""
        if language.startswith("{") or is_session(language, body):
            continue
        assert language in NOT_PYTHON, f"{page.name} line {line}: a ```{language} block"
        assert not body.lstrip().startswith(">>>"), f"{page.name} line {line}: an unchecked session"


def test_the_pages_hold_examples():
    # The runner finds the examples where the pages keep them.
    assert {pathlib.Path(t.name).name for t in SESSIONS} >= {"theory.md", "guide.md"}


# --- The benchmarks' results, as the performance page renders them ----------

@pytest.mark.parametrize("value, text", [
    (1.23456, "1.235"),
    (0.000123456, "0.0001235"),
    (123.456, "123.5"),
    (9999.4, "9999"),
    (123456.7, "123457"),
    (42, "42"),
    (True, "True"),
    (None, "–"),
    (float("nan"), "nan"),
    ("(3 over budget)", "(3 over budget)"),
])
def test_cells(value, text):
    assert benchtables.cell(value) == text


def write(tmp_path, data):
    path = tmp_path / "run.json"
    path.write_text(json.dumps(data) if not isinstance(data, str) else data)
    return path


def test_a_full_file_renders_its_command_machine_and_rows(tmp_path):
    results = benchtables.load(write(tmp_path, {
        "command": "python bench/run.py", "machine": "AMD EPYC, 15 cores", "python": "3.11.7",
        "numpy": "2.4.0", "scipy": "1.17.0", "blas_threads": 1, "date": "2026-12-25",
        "tables": [{"title": "fast paths", "columns": ["workload", "velmora (us)", "ratio"],
                    "rows": [["rate_ga N=3", 1.4012, 45.04]], "notes": "medians of five rounds"}]}))
    assert results.command == "python bench/run.py"
    assert results.setting == ("machine: AMD EPYC, 15 cores; CPython 3.11.7; numpy 2.4.0; scipy 1.17.0; "
                               "BLAS threads: 1; date: 2026-12-25")
    (table,) = results.tables
    assert (table.title, table.columns, table.rows, table.notes) == (
        "fast paths", ["workload", "velmora (us)", "ratio"], [["rate_ga N=3", "1.401", "45.04"]],
        "medians of five rounds")


def test_missing_fields_and_ragged_rows_still_render(tmp_path):
    results = benchtables.load(write(tmp_path, {
        "tables": [{"columns": ["workload", "time"], "rows": [["a"], ["b", 1.0, "extra"]]}]}))
    assert results.command == "not recorded"
    assert results.setting == "machine: not recorded; date: not recorded"
    (table,) = results.tables
    assert table.columns == ["workload", "time", ""]
    assert table.rows == [["a", "", ""], ["b", "1", "extra"]]


@pytest.mark.parametrize("text, message", [
    ("{not json", "not JSON"),
    ("[1, 2]", "not a results object"),
    ('{"tables": {}}', "'tables' is not a list"),
    ('{"tables": [[1]]}', "a table is not an object"),
    ('{"tables": [{"rows": [1]}]}', "is not a list"),
])
def test_a_broken_file_is_named(tmp_path, text, message):
    with pytest.raises(ValueError, match=message) as raised:
        benchtables.load(write(tmp_path, text))
    assert str(raised.value).startswith("run.json: ")


@pytest.mark.parametrize("path", sorted((ROOT / "bench" / "results").glob("*.json")), ids=lambda p: p.name)
def test_committed_results_render(path):
    results = benchtables.load(path)
    assert results.command.startswith("python -m bench.") and results.tables


@pytest.mark.parametrize("page", PAGES + [ROOT / "README.md"], ids=lambda p: p.name)
def test_named_files_exist(page):
    # The files a page names (`src/frame/...`, `tests/...`) are the
    # repository's: a page left behind by a move names a file that is gone.
    for path in re.findall(r"`((?:src|tests|bench|examples|docs)/[\w./-]+)`", page.read_text()):
        if not path.startswith("docs/_build"):
            assert (ROOT / path).exists(), f"{page.name}: {path}"
