"""The rate-curve study of examples/rate_curves.py: its numbers against direct
calls, the same numbers from every runner, the command line and the type check."""
import csv
import importlib.util
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import velmora.optimal
import velmora.rates
import velmora.sundrel

threadpoolctl = pytest.importorskip("threadpoolctl")

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "examples" / "rate_curves.py"
HELPERS, DRAWS, BUDGETS, SEED = 1, 2, [0.0, 1.5], 7
RATE_COLUMNS = ["rate_ub", "rate_bc", "rate_opt_ga", "rate_opt_dc", "rate_best_ga", "rate_best_dc", "rate_binning"]


@pytest.fixture(scope="module")
def rc():
    # Imported under its own name so that worker processes can find it by name.
    sys.path.insert(0, str(SCRIPT.parent))
    try:
        script_spec = importlib.util.spec_from_file_location("rate_curves", SCRIPT)
        module = importlib.util.module_from_spec(script_spec)
        sys.modules["rate_curves"] = module
        script_spec.loader.exec_module(module)
        yield module
    finally:
        sys.modules.pop("rate_curves", None)
        sys.path.remove(str(SCRIPT.parent))


def direct_cells(rc):
    """Per draw and budget, the outcomes of the velmora functions called here."""
    cells = []
    for instance in rc.draw_instances(HELPERS, DRAWS, SEED):
        h, s = instance.v_channel, instance.nda_interf
        row = []
        for budget in BUDGETS:
            with threadpoolctl.threadpool_limits(limits=1, user_api="blas"), warnings.catch_warnings():
                warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
                ga = velmora.sundrel.opt_ga(h, s, budget)
                dc = velmora.sundrel.opt_dc(h, s, budget)
                best_ga = velmora.optimal.best_ga(h, s, budget)
                best_dc = velmora.optimal.best_dc(h, s, budget)
            # The rates, then each optimiser's success flag and the bits its point sends.
            rates = [float(velmora.rates.rate_ub(h, s, budget)), float(velmora.rates.rate_bc(h, s, budget)),
                     float(velmora.sundrel.rate_opt_ga(h, s, ga)), float(velmora.sundrel.rate_opt_dc(h, s, dc)),
                     best_ga.rate, best_dc.rate, rc.binning_rate(instance, budget)]
            optimised = [(ga.success, float(np.sum(ga.x))), (dc.success, float(np.sum(dc.x[:HELPERS]))),
                         (best_ga.success, float(np.sum(best_ga.v_bits))),
                         (best_dc.success, float(np.sum(best_dc.v_dc_bits)))]
            row.append((rates, optimised))
        cells.append(row)
    return cells


@pytest.fixture(scope="module")
def expected(rc):
    return direct_cells(rc)


def local_runner(rc):
    return lambda tasks: rc.run_local(tasks, workers=2)


def dask_runner(rc):
    distributed = pytest.importorskip("distributed")

    def runner(tasks):
        # One thread: the per-task BLAS limit is process-wide.
        with distributed.LocalCluster(processes=False, n_workers=1, threads_per_worker=1,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            yield from rc.run_dask(client, tasks)
    return runner


def run_study(rc, runner, tmp_path, name):
    study = rc.new_study(HELPERS, DRAWS, BUDGETS, SEED)
    rc.run(study, runner)
    rc.write_draws_csv(str(tmp_path / f"{name}_draws.csv"), study)
    rc.write_csv(str(tmp_path / f"{name}.csv"), study, rc.summarise(study))
    return study


class TestStudy:
    @pytest.fixture(scope="class")
    def runs(self, rc, tmp_path_factory):
        tmp_path = tmp_path_factory.mktemp("study")
        return tmp_path, {name: run_study(rc, make(rc), tmp_path, name)
                          for name, make in [("processes", local_runner), ("dask", dask_runner)]}

    def test_every_runner_writes_the_same_files(self, runs):
        tmp_path, _ = runs
        for suffix in ("_draws.csv", ".csv"):
            assert (tmp_path / f"processes{suffix}").read_bytes() == (tmp_path / f"dask{suffix}").read_bytes()

    def test_per_draw_csv_holds_the_direct_calls(self, rc, runs, expected):
        tmp_path, _ = runs
        with open(tmp_path / "processes_draws.csv", newline="") as stream:
            rows = list(csv.DictReader(stream))
        optimisers = ["opt_ga", "opt_dc", "best_ga", "best_dc"]
        assert list(rows[0]) == ["draw", "seed", "d_max_bits", *RATE_COLUMNS] + [
            f"{o}_{field}" for o in optimisers for field in ("success", "nit", "sent")]
        seeds = rc.draw_seeds(DRAWS, SEED)
        for row in rows:
            i, j = int(row["draw"]), BUDGETS.index(float(row["d_max_bits"]))
            assert int(row["seed"]) == seeds[i]
            rates, optimised = expected[i][j]
            assert [float(row[c]) for c in RATE_COLUMNS] == rates
            assert [(row[f"{o}_success"], float(row[f"{o}_sent"])) for o in optimisers] == [
                (str(success), sent) for success, sent in optimised]
            # scipy counts no iterations where the bounds fix every variable.
            assert row["opt_ga_nit"].isdigit() and (row["opt_dc_nit"].isdigit() or float(row["d_max_bits"]) == 0)
        assert len(rows) == DRAWS * len(BUDGETS)

    def test_summary_csv_holds_means_and_standard_errors(self, rc, runs, expected):
        tmp_path, _ = runs
        columns = rc.read_csv(str(tmp_path / "processes.csv"))
        assert columns["d_max_bits"] == BUDGETS
        for k, name in enumerate(RATE_COLUMNS):
            rates = np.array([[row[j][0][k] for j in range(len(BUDGETS))] for row in expected], dtype=float)
            assert columns[name] == np.mean(rates, axis=0).tolist()
            assert columns[name + "_se"] == (np.std(rates, axis=0, ddof=1) / np.sqrt(DRAWS)).tolist()

    def test_a_single_draw_has_no_standard_error(self, rc):
        study = rc.new_study(1, 1, [0.0], SEED)
        study.cells[0][0] = tuple(rc.Outcome(1.0) for _ in study.schemes)
        summary = rc.summarise(study)
        assert summary.means == [[1.0] * len(study.schemes)] and all(np.isnan(summary.errors[0]))

    def test_optimisations_are_counted_by_success_and_budget(self, rc):
        study = rc.new_study(2, 2, [0.5], SEED)
        optimised = [s.optimiser for s in study.schemes]
        for i, (success, sent) in enumerate([(True, 0.5 + 1e-7), (False, 1.0)]):
            study.cells[i][0] = tuple(rc.Outcome(1.0, success, 3, sent) if o else rc.Outcome(1.0) for o in optimised)
        assert rc.optimiser_counts(study) == {o: (1, 1, 2) for o in ("opt_ga", "opt_dc", "best_ga", "best_dc")}

    def test_draws_follow_their_own_seeds(self, rc):
        first = rc.draw_instances(2, 3, SEED)
        again = rc.draw_instances(2, 5, SEED)[:3]
        for a, b in zip(first, again):
            assert np.array_equal(a.v_channel, b.v_channel) and np.array_equal(a.nda_interf, b.nda_interf)
        assert not np.array_equal(first[0].v_channel, first[1].v_channel)
        # The per-draw CSV's seed makes the draw again on its own.
        alone = rc.draw_instance(2, rc.draw_seeds(3, SEED)[2])
        assert np.array_equal(alone.v_channel, first[2].v_channel)
        sigma = first[0].nda_interf
        assert np.allclose(sigma, sigma.conj().T) and np.linalg.eigvalsh(sigma).min() > -1e-12

    @pytest.mark.parametrize("budget, ub, bc", [(0, 0, 0), (2, 2, 2)])
    def test_integer_rates_count(self, rc, budget, ub, bc):
        # h_0 = 0: the base station's own rate clamps to the integer 0, and
        # an integer budget flows through the upper bound unchanged.
        instance = rc.Instance(np.array([0.0, 2.0], dtype=complex), np.zeros((2, 2), dtype=complex))
        h, s = instance.v_channel, instance.nda_interf
        assert type(velmora.rates.rate_ub(h, s, budget)) is int
        assert type(velmora.rates.rate_bc(h, s, budget)) is int
        outcomes = rc.evaluate(instance, budget, ("rate_ub", "rate_bc", "rate_opt_dc"))
        assert (outcomes[0].rate, outcomes[1].rate) == (ub, bc)
        assert all(type(o.rate) is float for o in outcomes)

    def test_schemes_apply_by_number_of_helpers(self, rc):
        assert [s.column for s in rc.schemes_for(1)] == [s.column for s in rc.SCHEMES]
        assert "rate_binning" not in [s.column for s in rc.schemes_for(2)]
        assert len({s.column for s in rc.SCHEMES}) == len(rc.SCHEMES)

    @pytest.mark.parametrize(
        # A case where a description counted but never sent would beat the GA
        # optimum, and seeded cells where DC is above it with bits sent.
        "draw, budget", [(None, 2.0), (5, 0.5), (5, 3.0), (10, 2.0), (14, 3.0)])
    def test_distributed_compression_gains_only_with_bits_sent(self, rc, draw, budget):
        # What the descriptions of a set of helpers add reaches the base
        # station through the bits that set sends: the DC rate is at most the
        # GA rate without their descriptions plus those bits, for every set.
        # A description counted by rate_ga but never sent breaks this.
        if draw is None:
            h, s = np.array([1.0, 1.0, 0.5]), np.zeros((3, 3))
        else:
            instance = rc.draw_instances(2, 16, 2024)[draw]
            h, s = instance.v_channel, instance.nda_interf
        with threadpoolctl.threadpool_limits(limits=1, user_api="blas"), warnings.catch_warnings():
            warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
            result = velmora.sundrel.opt_dc(h, s, budget)
            d_ga = velmora.sundrel.rate_opt_ga(h, s, velmora.sundrel.opt_ga(h, s, budget))
        d_dc = velmora.sundrel.rate_opt_dc(h, s, result)
        v_dc_bits, v_ga_bits = result.x[:2], result.x[2:4]
        for members in ([0], [1], [0, 1]):
            without = v_ga_bits.copy()
            without[members] = 0
            assert d_dc <= velmora.rates.rate_ga(h, s, without) + v_dc_bits[members].sum() + 1e-4
        assert d_dc >= d_ga

    def test_a_missing_result_is_an_error(self, rc):
        study = rc.new_study(1, 2, [0.0], SEED)
        study.cells[0][0] = tuple(rc.Outcome(1.0) for _ in study.schemes)
        with pytest.raises(RuntimeError, match=r"\(1, 0\)"):
            rc.summarise(study)


class TestBinning:
    def test_closed_form_without_interference(self, rc):
        h = np.array([0.523, 3.695], dtype=complex)
        r0 = 0.5
        d = (1 + abs(h[1]) ** 2 / (1 + abs(h[0]) ** 2)) / (2**r0 - 1)
        closed = np.log2(1 + abs(h[0]) ** 2 + abs(h[1]) ** 2 / (1 + d))
        instance = rc.Instance(h, np.zeros((2, 2), dtype=complex))
        assert rc.binning_rate(instance, r0) == pytest.approx(closed, rel=1e-12)
        assert closed == pytest.approx(0.7987, abs=1e-4)
        # opt_dc stays at the GA point here (its bounds cap every
        # pre-compression rate at the budget), well below binning.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
            result = velmora.sundrel.opt_dc(h, instance.nda_interf, r0)
        assert velmora.sundrel.rate_opt_dc(h, instance.nda_interf, result) == pytest.approx(0.7215, abs=1e-4)

    def test_at_least_the_ga_rate_and_the_base_station_alone_at_0(self, rc):
        for instance in rc.draw_instances(1, 5, SEED, interference=2.0):
            h, s = instance.v_channel, instance.nda_interf
            alone = velmora.rates.rate_bc(h[:1], s[:1, :1], np.inf)
            assert rc.binning_rate(instance, 0.0) == pytest.approx(alone, rel=1e-12)
            for budget in (0.5, 2.0):
                assert rc.binning_rate(instance, budget) >= velmora.rates.rate_ga(h, s, [budget]) - 1e-12


    def test_best_dc_reaches_it_under_interference(self, rc):
        # The closed form holds for any Sigma with Var(Y1 | Y0) in place of
        # 1 + |h1|^2 / (1 + |h0|^2): "DC, best" lies on the dashed curve.
        for instance in rc.draw_instances(1, 3, SEED, interference=2.0):
            for budget in (0.0, 0.5, 2.0):
                best = velmora.optimal.best_dc(instance.v_channel, instance.nda_interf, budget)
                assert best.rate == pytest.approx(rc.binning_rate(instance, budget), rel=1e-9)


class TestCommandLine:
    def test_writes_csvs_and_plot_and_counts_unsuccessful_optimisations(self, tmp_path):
        pytest.importorskip("matplotlib")
        pytest.importorskip("tqdm")
        out = tmp_path / "curves"
        result = subprocess.run([sys.executable, str(SCRIPT), "--helpers", "1", "--draws", "2", "--budgets", "0", "1",
                                 "--workers", "2", "--out", str(out)], check=True, capture_output=True, text=True,
                                cwd=tmp_path)
        assert (tmp_path / "curves.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        lines = (tmp_path / "curves.csv").read_text().splitlines()
        assert len(lines) == 3 and lines[1].startswith("0.0,") and "rate_binning_se" in lines[0]
        assert len((tmp_path / "curves_draws.csv").read_text().splitlines()) == 1 + 2 * 2
        *_, wrote, counted = result.stdout.splitlines()
        assert wrote == f"wrote {out}_draws.csv, {out}.csv and {out}.png"
        assert counted.startswith("optimisations that did not report success: opt_ga ")
        assert " of 4, opt_dc " in counted

    @pytest.mark.parametrize(
        "option, value, message",
        [
            ("--helpers", "0", "argument --helpers: expected an integer from 1 to 20, got '0'"),
            ("--helpers", "21", "argument --helpers: expected an integer from 1 to 20, got '21'"),
            ("--helpers", "two", "argument --helpers: expected an integer from 1 to 20, got 'two'"),
            ("--draws", "0", "argument --draws: expected an integer >= 1, got '0'"),
            ("--budgets", "-1", "argument --budgets: expected a finite number >= 0, got '-1'"),
            ("--budgets", "nan", "argument --budgets: expected a finite number >= 0, got 'nan'"),
            ("--budgets", "inf", "argument --budgets: expected a finite number >= 0, got 'inf'"),
            ("--interference", "-0.5", "argument --interference: expected a finite number >= 0, got '-0.5'"),
            ("--interference", "nan", "argument --interference: expected a finite number >= 0, got 'nan'"),
            ("--workers", "0", "argument --workers: expected an integer >= 1, got '0'"),
            ("--seed", "-3", "argument --seed: expected an integer >= 0, got '-3'"),
        ],
    )
    def test_options_are_checked(self, rc, capsys, option, value, message):
        with pytest.raises(SystemExit) as exit:
            rc.parse_args([option, value])
        assert exit.value.code == 2
        assert capsys.readouterr().err.splitlines()[-1].endswith(f": error: {message}")

    def test_many_helpers_get_a_note(self, rc, tmp_path, capsys):
        handler = signal.getsignal(signal.SIGINT)
        assert rc.main(["--helpers", str(rc.SLOW_HELPERS), "--draws", "1", "--budgets", "0", "--workers", "1",
                        "--out", str(tmp_path / "many")]) == 0
        assert capsys.readouterr().err.startswith(f"note: with {rc.SLOW_HELPERS} helpers")
        assert [rc.cell_time_estimate(n) for n in (9, 12, 20)] == ["4 minutes", "32 minutes", "6 days"]
        # The study's own Ctrl-C handling ends with it.
        assert signal.getsignal(signal.SIGINT) is handler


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


def interrupted_run(tmp_path, *options):
    """Starts a long study in a process group of its own, sends the group
    SIGINT once some cells are done, and returns (seconds to exit, exit
    status, stderr without progress bars)."""
    process = subprocess.Popen(
        [sys.executable, str(SCRIPT), "--helpers", "2", "--draws", "400", "--workers", "2",
         "--out", str(tmp_path / "long"), *options],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path, start_new_session=True)
    stderr = []
    reader = threading.Thread(target=lambda: stderr.extend(iter(lambda: process.stderr.read(1), "")))
    reader.start()
    try:
        deadline = time.monotonic() + 60
        while process.poll() is None and time.monotonic() < deadline:
            counts = re.findall(r"\| *(\d+)/", "".join(stderr))
            if counts and int(counts[-1]) >= 3:
                break
            time.sleep(0.05)
        assert process.poll() is None, "".join(stderr)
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


@pytest.mark.parametrize("options", [[], ["--dask", "local"]], ids=["processes", "dask"])
def test_ctrl_c_stops_the_study_at_once(tmp_path, options):
    if not pathlib.Path("/proc/self/stat").exists():
        pytest.skip("needs /proc to see the worker processes")
    pytest.importorskip("tqdm")
    if options:
        pytest.importorskip("distributed")
    elapsed, status, lines = interrupted_run(tmp_path, *options)
    assert status == 130
    # About a second when the machine is idle; the bound leaves room for a
    # loaded one while still catching a pool that works on for a minute.
    assert elapsed < 10, elapsed
    assert len(lines) == 1, lines
    draws = tmp_path / "long_draws.csv"
    done = len(draws.read_text().splitlines()) - 1
    assert lines[0] == f"interrupted: {done} of 1600 cells finished, written to {draws} (no averages, no plot)"
    assert done >= 3 and not (tmp_path / "long.csv").exists()


def test_examples_type_check():
    pytest.importorskip("mypy")
    # pyproject.toml names the files and the strictness.
    result = subprocess.run([sys.executable, "-m", "mypy"], capture_output=True, text=True, cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
