"""The study's command line (examples/rate_curves.py, python -m velmora.study,
velmora-study): its files and last lines, the option checks made before
anything is computed, Ctrl-C at every stage, and the type check."""
import asyncio
import contextlib
import csv
import logging
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

pytest.importorskip("threadpoolctl")
pytest.importorskip("tqdm")
pytest.importorskip("matplotlib")

from velmora.study import options, runners  # noqa: E402
from velmora.study.interrupts import sigint_held  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "examples" / "rate_curves.py"
COMMANDS = {
    "script": [sys.executable, str(SCRIPT)],
    "module": [sys.executable, "-m", "velmora.study"],
    # The console script pip installs beside this interpreter.
    "console": [str(pathlib.Path(sys.executable).with_name("velmora-study"))],
}


def study_command(name, tmp_path, *arguments):
    return subprocess.run([*COMMANDS[name], *arguments], check=True, capture_output=True, text=True, cwd=tmp_path)


class TestCommand:
    def test_writes_csvs_figure_and_caption_and_checks_every_point(self, tmp_path):
        out = tmp_path / "curves"
        result = study_command("script", tmp_path, "--helpers", "1", "--draws", "2", "--budgets", "0", "1",
                               "--workers", "2", "--out", str(out))
        assert (tmp_path / "curves.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        lines = (tmp_path / "curves.csv").read_text().splitlines()
        assert len(lines) == 3 and lines[1].startswith("1,1.0,0.0,") and "rate_binning_se" in lines[0]
        assert len((tmp_path / "curves_draws.csv").read_text().splitlines()) == 1 + 2 * 2
        assert "N = 1 helper," in (tmp_path / "curves_caption.txt").read_text()
        wrote, counted, checked = result.stdout.splitlines()[-3:]
        assert wrote == f"wrote {out}_draws.csv, {out}.csv, {out}.png and {out}_caption.txt"
        assert counted.startswith("optimisations that did not report success: opt_ga ")
        assert " of 4, opt_dc " in counted
        assert checked == ("points that keep to their budget (+1e-09 bits) and to every condition: "
                           "opt_ga 4 of 4, opt_dc 4 of 4, best_ga 4 of 4, best_dc 4 of 4")
        assert sorted(os.listdir(tmp_path)) == ["curves.csv", "curves.png", "curves_caption.txt", "curves_draws.csv"]

    @pytest.mark.parametrize("command", ["module", "console"])
    def test_sweeps_settings_into_one_figure_each(self, tmp_path, command):
        if command == "console" and not pathlib.Path(COMMANDS["console"][0]).exists():
            pytest.skip("velmora-study is not installed beside this interpreter")
        result = study_command(command, tmp_path, "--helpers", "1", "2", "--interference", "0.5", "2",
                               "--draws", "1", "--budgets", "1", "--workers", "2", "--format", "svg",
                               "--width", "7", "--font-size", "10")
        stems = [f"rate_curves_N{n}_interference{p}" for n in (1, 2) for p in ("0.5", "2")]
        written = ["rate_curves_draws.csv", "rate_curves.csv"] + [
            f"{stem}{suffix}" for stem in stems for suffix in (".svg", "_caption.txt")]
        assert sorted(os.listdir(tmp_path)) == sorted(written)
        assert result.stdout.splitlines()[-3] == "wrote " + ", ".join(written[:-1]) + " and " + written[-1]
        with open(tmp_path / "rate_curves.csv", newline="") as stream:
            rows = list(csv.DictReader(stream))
        assert [(r["helpers"], r["interference"]) for r in rows] == [
            ("1", "0.5"), ("1", "2.0"), ("2", "0.5"), ("2", "2.0")]
        # 7 inches at 72 points per inch.
        assert 'width="504pt"' in (tmp_path / f"{stems[0]}.svg").read_text()[:2000]

    @pytest.mark.parametrize(
        "arguments, message",
        [
            (["--helpers", "0"], "argument --helpers: expected an integer from 1 to 12, got '0'"),
            (["--helpers", "2", "13"], "argument --helpers: expected an integer from 1 to 12, got '13'"),
            (["--helpers", "two"], "argument --helpers: expected an integer from 1 to 12, got 'two'"),
            (["--draws", "0"], "argument --draws: expected an integer >= 1, got '0'"),
            (["--budgets", "-1"], "argument --budgets: expected a number from 0 to 256, got '-1'"),
            (["--budgets", "1", "300"], "argument --budgets: expected a number from 0 to 256, got '300'"),
            (["--budgets", "nan"], "argument --budgets: expected a number from 0 to 256, got 'nan'"),
            (["--budgets", "inf"], "argument --budgets: expected a number from 0 to 256, got 'inf'"),
            (["--interference", "-0.5"], "argument --interference: expected a number from 0 to 1e+12, got '-0.5'"),
            (["--interference", "nan"], "argument --interference: expected a number from 0 to 1e+12, got 'nan'"),
            (["--interference", "1e300"],
             "argument --interference: expected a number from 0 to 1e+12, got '1e300'"),
            (["--workers", "0"], "argument --workers: expected an integer >= 1, got '0'"),
            (["--seed", "-3"], "argument --seed: expected an integer >= 0, got '-3'"),
            (["--format", "jpg"], "argument --format: invalid choice: 'jpg' (choose from 'png', 'pdf', 'svg')"),
            (["--width", "0.5"], "argument --width: expected a width from 1 to 20 inches, got '0.5'"),
            (["--font-size", "40"], "argument --font-size: expected a size from 4 to 30 points, got '40'"),
            (["--out", "/nonexistent/x"], "argument --out: the folder /nonexistent does not exist"),
        ],
    )
    def test_options_are_checked(self, capsys, arguments, message):
        with pytest.raises(SystemExit) as exit:
            options.parse_args(arguments)
        assert exit.value.code == 2
        assert capsys.readouterr().err.splitlines()[-1].endswith(f": error: {message}")

    def test_draws_are_checked_against_what_the_optimisers_accept(self, capsys):
        # Within the option's range, but some draw's covariance entries
        # exceed what velmora.optimal takes: refused before any cell runs,
        # with velmora.optimal's own words.
        with pytest.raises(SystemExit):
            options.parse_args(["--interference", "1", str(velmora_max_interference() * 0.9), "--draws", "3"])
        last = capsys.readouterr().err.splitlines()[-1]
        assert re.search(r"argument --interference: with 2 helpers and interference power 9e\+11, "
                         r"draw \d \(seed \d+\) is out of range: best_ga: ", last), last

    def test_an_output_folder_that_is_a_file_is_refused(self, tmp_path, capsys):
        (tmp_path / "file").write_text("")
        with pytest.raises(SystemExit):
            options.parse_args(["--out", str(tmp_path / "file" / "x")])
        assert capsys.readouterr().err.splitlines()[-1].endswith(f"the folder {tmp_path / 'file'} does not exist")


def velmora_max_interference():
    import velmora.optimal

    return velmora.optimal.MAX_INTERFERENCE


def live_members(group):
    """The processes of a process group that are still running (not zombies
    waiting for their parent to read their status)."""
    members = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            members.append(int(stat.parent.name))
    return members


def interrupted_run(tmp_path, draws, when, *options, started=None):
    """Starts a study in a process group of its own, sends the group SIGINT
    once `when(stderr so far)` holds, and returns (seconds from the signal to
    the exit, exit status, stderr without progress bars); None for the
    seconds when the study ended before the signal. `started` is given the
    process id."""
    process = subprocess.Popen(
        [sys.executable, str(SCRIPT), "--helpers", "2", "--draws", str(draws), "--workers", "2",
         "--out", str(tmp_path / "long"), *options],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path, start_new_session=True)
    if started is not None:
        started(process.pid)
    stderr = []
    reader = threading.Thread(target=lambda: stderr.extend(iter(lambda: process.stderr.read(1), "")))
    reader.start()
    elapsed = None
    try:
        deadline = time.monotonic() + 60
        while process.poll() is None and time.monotonic() < deadline and not when("".join(stderr)):
            time.sleep(0.01)
        if process.poll() is None:
            sent = time.monotonic()
            os.killpg(process.pid, signal.SIGINT)
            process.wait(timeout=30)
            elapsed = time.monotonic() - sent
        # Every worker process of the group goes with it: a terminated worker
        # may take a moment to exit on a loaded machine, an orphan never does.
        settled = time.monotonic() + 10
        while live_members(process.pid) and time.monotonic() < settled:
            time.sleep(0.05)
        assert live_members(process.pid) == []
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
        reader.join()
        process.stdout.close()
        process.stderr.close()
    lines = [line for line in "".join(stderr).replace("\r", "\n").splitlines()
             if line.strip() and not line.startswith("draws x budgets")]
    return elapsed, process.returncode, lines


def cells_done(at_least):
    def when(stderr):
        counts = re.findall(r"\| *(\d+)/", stderr)
        return bool(counts) and int(counts[-1]) >= at_least
    return when


RUNNERS = pytest.mark.parametrize("options", [[], ["--dask", "local"]], ids=["processes", "dask"])


def needs(options):
    if not pathlib.Path("/proc/self/stat").exists():
        pytest.skip("needs /proc to see the worker processes")
    if options:
        pytest.importorskip("distributed")


def assert_whole_files_as_said(tmp_path, line, cells):
    """The files a line names are all there is in the folder (no temporary
    left), and the per-draw CSV among them holds `cells` rows."""
    named = re.findall(r"(\S+?(?:_draws\.csv|\.csv|\.png|_caption\.txt))", line)
    assert sorted(os.listdir(tmp_path)) == sorted(pathlib.Path(p).name for p in named)
    draws = tmp_path / "long_draws.csv"
    assert len(draws.read_text().splitlines()) == 1 + cells


@RUNNERS
def test_ctrl_c_stops_the_study_at_once(tmp_path, options):
    needs(options)
    elapsed, status, lines = interrupted_run(tmp_path, 400, cells_done(3), *options)
    assert status == 130 and elapsed is not None
    # About a second when the machine is idle; the bound leaves room for a
    # loaded one while still catching a pool that works on for a minute.
    assert elapsed < 10, elapsed
    assert len(lines) == 1, lines
    draws = tmp_path / "long_draws.csv"
    done = len(draws.read_text().splitlines()) - 1
    assert lines[0] == f"interrupted: {done} of 1600 cells finished, written to {draws} (no averages, no plot)"
    assert done >= 3 and os.listdir(tmp_path) == ["long_draws.csv"]


@RUNNERS
@pytest.mark.parametrize("delay", [0.0, 0.1])
def test_ctrl_c_after_the_last_cell_leaves_every_cell(tmp_path, options, delay):
    # While the workers wind down, the files are written or the figure
    # drawn: the per-draw CSV is complete, and the line names every file
    # that is there.
    needs(options)
    seen = []

    def after_last(stderr):
        if not seen and cells_done(16)(stderr):
            seen.append(time.monotonic())
        return bool(seen) and time.monotonic() >= seen[0] + delay

    elapsed, status, lines = interrupted_run(tmp_path, 4, after_last, *options)
    if status == 0:
        pytest.skip("the study ended before the signal")
    assert status == 130 and elapsed < 10, (status, elapsed)
    assert len(lines) == 1 and lines[0].startswith("interrupted: 16 of 16 cells finished, written to "), lines
    assert_whole_files_as_said(tmp_path, lines[0], 16)


def test_a_local_cluster_slow_to_close_is_left_closing(monkeypatch):
    # distributed reports a close that outlasts its timeout with asyncio's
    # TimeoutError, which before 3.11 is not the built-in one; the study goes
    # on either way, and asyncio's reports of the tasks left behind stay off.
    distributed = pytest.importorskip("distributed")
    asyncio_logger = logging.getLogger("asyncio")
    monkeypatch.setattr(asyncio_logger, "level", asyncio_logger.level)
    closes = []

    class SlowCluster:
        def __init__(self, **options):
            pass

        def close(self, timeout):
            closes.append(timeout)
            raise asyncio.TimeoutError(f"timed out after {timeout} s.")

    monkeypatch.setattr(distributed, "LocalCluster", SlowCluster)
    monkeypatch.setattr(distributed, "Client", lambda cluster: type("Client", (), {"close": lambda self: None})())
    monkeypatch.setattr(runners, "_stop_workers", lambda cluster: None)
    monkeypatch.setattr(runners, "run", lambda study, runner, progress, on_complete: on_complete())
    completed = []
    runners.run_on_dask(None, "local", 1, lambda: completed.append(True))
    assert completed == [True] and closes == [2]
    assert asyncio_logger.getEffectiveLevel() == logging.CRITICAL


def loaded_velmora(pid):
    """Whether process `pid` has loaded velmora's extension modules."""
    try:
        return "velmora/rates" in pathlib.Path(f"/proc/{pid}/maps").read_text()
    except OSError:
        return False


@pytest.mark.parametrize("delay", [0.0, 0.1, 0.2, 0.4, 0.8])
def test_ctrl_c_while_starting_is_never_lost(tmp_path, delay):
    # Whether the libraries are loading, the options are checked, the pool
    # is starting or the first cells are running, the study stops and says
    # what it wrote. (The delays count from the moment velmora's extension
    # modules are loaded: before the interpreter has run the study's first
    # lines, a SIGINT ends it by the interpreter's own handling.)
    needs([])
    loaded = []

    def when(_):
        if not loaded and loaded_velmora(process_ids[-1]):
            loaded.append(time.monotonic())
        return bool(loaded) and time.monotonic() >= loaded[0] + delay

    process_ids = []
    elapsed, status, lines = interrupted_run(tmp_path, 400, when, started=process_ids.append)
    assert status == 130 and elapsed < 10, (status, elapsed, lines)
    assert len(lines) == 1, lines
    if "nothing written" in lines[0]:
        assert os.listdir(tmp_path) == []
    else:
        done = int(re.match(r"interrupted: (\d+) of 1600", lines[0]).group(1))
        assert_whole_files_as_said(tmp_path, lines[0], done)


def test_a_sigint_while_workers_start_is_held_not_lost():
    if not hasattr(signal, "pthread_sigmask"):
        pytest.skip("no signal masks")
    reached = False
    with pytest.raises(KeyboardInterrupt):
        with sigint_held():
            # To this thread: sent to the process, the signal may go to
            # another thread (earlier tests leave some), whose handler a
            # loaded machine may run only after the block.
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            time.sleep(0.01)
            reached = True
    assert reached


@pytest.mark.parametrize("when", ["inside the close", "before the hold"])
def test_a_ctrl_c_while_the_bar_closes_lets_it_end_its_line(monkeypatch, capsys, when):
    # Else the line about the interruption would run on from the bar's last
    # line (and a reader of the output would take it for the bar).
    from tqdm import tqdm

    import velmora.study.cells
    from velmora.study.cells import new_study, run

    closing, holding, sent = tqdm.close, velmora.study.cells.sigint_held, []

    def interrupted_close(bar):
        if not sent:
            sent.append(True)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        closing(bar)

    @contextlib.contextmanager
    def interrupted_hold():
        # The signal's KeyboardInterrupt, raised just before the hold begins.
        if not sent:
            sent.append(True)
            raise KeyboardInterrupt
        with holding():
            yield

    if when == "inside the close":
        monkeypatch.setattr(tqdm, "close", interrupted_close)
    else:
        monkeypatch.setattr(velmora.study.cells, "sigint_held", interrupted_hold)
    study = new_study([1], [1.0], 2, [0.0, 1.0], 7)
    with pytest.raises(KeyboardInterrupt):
        run(study, lambda tasks: ((index, "cell") for index in range(len(tasks))), progress=True)
    assert study.finished == 4
    bar = capsys.readouterr().err
    assert "4/4" in bar.rsplit("\r", 1)[-1] and bar.endswith("\n"), bar


DOCS = (ROOT / "docs" / "study.md").read_text()


def test_the_pages_python_examples_print_what_it_says():
    import doctest

    for block in re.findall(r"^```python\n(.*?)^```$", DOCS, re.M | re.S):
        test = doctest.DocTestParser().get_doctest(block, {}, "docs/study.md", "docs/study.md", 0)
        runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
        runner.run(test)
        assert runner.failures == 0 and runner.tries > 0


def test_the_pages_commands_are_the_studys(capsys):
    # Every command the page gives parses, and every error it quotes is the
    # one the options give.
    commands = re.findall(r"^\$ velmora-study(.*)\n(?!\$)(velmora-study: error: .*)?", DOCS, re.M)
    assert len(commands) >= 4 and any(error for _, error in commands)
    for arguments, error in commands:
        if error:
            with pytest.raises(SystemExit):
                options.parse_args(arguments.split())
            assert capsys.readouterr().err.splitlines()[-1] == error
        else:
            options.parser().parse_args(arguments.split())


def test_the_study_type_checks():
    pytest.importorskip("mypy")
    # pyproject.toml names the files and the strictness.
    result = subprocess.run([sys.executable, "-m", "mypy"], capture_output=True, text=True, cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("done, written, said", [
    (False, [], "interrupted before any of the 4 cells finished; nothing written"),
    # Interrupted while the last cell's per-draw CSV was written: written again.
    (True, [], "interrupted: 4 of 4 cells finished, written to x_draws.csv (no averages, no plot)"),
    (True, ["x_draws.csv", "x.csv"], "interrupted: 4 of 4 cells finished, written to x_draws.csv and x.csv (no plot)"),
    (True, ["x_draws.csv", "x.csv", "x_N1_interference1.png"],
     "interrupted: 4 of 4 cells finished, written to x_draws.csv, x.csv and x_N1_interference1.png "
     "(not every figure)"),
])
def test_an_interruption_names_what_was_written(tmp_path, monkeypatch, capsys, done, written, said):
    from velmora.study import cli
    from velmora.study.cells import new_study
    from velmora.study.schemes import Outcome

    monkeypatch.chdir(tmp_path)
    study = new_study([1], [1.0, 2.0], 1, [0.0, 1.0], 7)
    files = cli.Files(options.parse_args(["--out", "x", "--interference", "1", "2"]), study)
    if done:
        for table in study.cells:
            for row in table:
                row[:] = [tuple(Outcome(1.0) for _ in study.settings[0].schemes)] * len(row)
    files.written = list(written)
    assert cli._interrupted(study, files) == 130
    assert capsys.readouterr().err == said + "\n"
    assert os.listdir(tmp_path) == (["x_draws.csv"] if done and not written else [])
