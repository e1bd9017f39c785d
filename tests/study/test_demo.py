"""The rate-curve study (velmora.study): its numbers against direct calls,
the same numbers from every runner, the checks of every reported point, the
files it writes and the command line."""
import csv
import math
import os
import pathlib
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

import velmora.optimal
import velmora.rates
import velmora.sundrel

threadpoolctl = pytest.importorskip("threadpoolctl")

from velmora.study import cells, options, output, schemes  # noqa: E402
from velmora.study.cells import Setting, new_study, run  # noqa: E402
from velmora.study.draws import Instance, draw_instance, draw_instances, draw_seeds  # noqa: E402
from velmora.study.runners import run_dask, run_local  # noqa: E402
from velmora.study.schemes import Outcome  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "examples" / "rate_curves.py"
DRAWS, BUDGETS, SEED = 2, [0.0, 1.5], 7
# One helper (with the closed form) and two, each at two interference powers.
HELPERS, INTERFERENCES = [1, 2], [0.5, 2.0]
RATE_COLUMNS = ["rate_ub", "rate_bc", "rate_opt_ga", "rate_opt_dc", "rate_best_ga", "rate_best_dc", "rate_binning"]
OPTIMISERS = ["opt_ga", "opt_dc", "best_ga", "best_dc"]


def direct_cell(instance, budget):
    """The rates of one cell from the velmora functions called here, then
    each optimiser's success flag and the bits its point sends."""
    h, s = instance.v_channel, instance.nda_interf
    n = h.shape[0] - 1
    with threadpoolctl.threadpool_limits(limits=1, user_api="blas"), warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        ga = velmora.sundrel.opt_ga(h, s, budget)
        dc = velmora.sundrel.opt_dc(h, s, budget)
        best_ga = velmora.optimal.best_ga(h, s, budget)
        best_dc = velmora.optimal.best_dc(h, s, budget)
    rates = [float(velmora.rates.rate_ub(h, s, budget)), float(velmora.rates.rate_bc(h, s, budget)),
             float(velmora.sundrel.rate_opt_ga(h, s, ga)), float(velmora.sundrel.rate_opt_dc(h, s, dc)),
             best_ga.rate, best_dc.rate, schemes.binning_rate(instance, budget) if n == 1 else None]
    optimised = [(ga.success, float(np.sum(ga.x))), (dc.success, float(np.sum(dc.x[:n]))),
                 (best_ga.success, float(np.sum(best_ga.v_bits))), (best_dc.success, float(np.sum(best_dc.v_dc_bits)))]
    return rates, optimised


@pytest.fixture(scope="module")
def expected():
    """direct_cell of every (setting, draw, budget)."""
    return {(n, p, i, j): direct_cell(instance, budget)
            for n in HELPERS for p in INTERFERENCES
            for i, instance in enumerate(draw_instances(n, DRAWS, SEED, p))
            for j, budget in enumerate(BUDGETS)}


def local_runner():
    return lambda tasks: run_local(tasks, workers=2)


def dask_runner():
    distributed = pytest.importorskip("distributed")

    def runner(tasks):
        # One thread: the per-task BLAS limit is process-wide.
        with distributed.LocalCluster(processes=False, n_workers=1, threads_per_worker=1, dashboard_address=None,
                                      scheduler_kwargs={"dashboard_address": ":0"}) as cluster, \
                distributed.Client(cluster) as client:
            yield from run_dask(client, tasks)
    return runner


def run_study(runner, tmp_path, name):
    study = new_study(HELPERS, INTERFERENCES, DRAWS, BUDGETS, SEED)
    completed = []
    run(study, runner, on_complete=lambda: completed.append(study.finished))
    assert completed == [study.size]
    output.write_draws_csv(str(tmp_path / f"{name}_draws.csv"), study)
    summaries = [output.summarise(study, s) for s in range(len(study.settings))]
    output.write_csv(str(tmp_path / f"{name}.csv"), study, summaries)
    return study


def read_rows(path):
    with open(path, newline="") as stream:
        return list(csv.DictReader(stream))


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("study")
    return tmp_path, {name: run_study(make(), tmp_path, name)
                      for name, make in [("processes", local_runner), ("dask", dask_runner)]}


class TestStudy:
    def test_every_runner_writes_the_same_files(self, runs):
        tmp_path, _ = runs
        for suffix in ("_draws.csv", ".csv"):
            assert (tmp_path / f"processes{suffix}").read_bytes() == (tmp_path / f"dask{suffix}").read_bytes()

    def test_per_draw_csv_holds_the_direct_calls(self, runs, expected):
        tmp_path, _ = runs
        rows = read_rows(tmp_path / "processes_draws.csv")
        assert list(rows[0]) == ["helpers", "interference", "draw", "seed", "d_max_bits", *RATE_COLUMNS] + [
            f"{o}_{field}" for o in OPTIMISERS for field in ("success", "nit", "sent", "kept")]
        seeds = draw_seeds(DRAWS, SEED)
        for row in rows:
            n, p, i = int(row["helpers"]), float(row["interference"]), int(row["draw"])
            j = BUDGETS.index(float(row["d_max_bits"]))
            assert int(row["seed"]) == seeds[i]
            rates, optimised = expected[n, p, i, j]
            assert [float(row[c]) if row[c] else None for c in RATE_COLUMNS] == rates
            assert [(row[f"{o}_success"], float(row[f"{o}_sent"])) for o in OPTIMISERS] == [
                (str(success), sent) for success, sent in optimised]
            assert {row[f"{o}_kept"] for o in OPTIMISERS} <= {"True", "False"}
            # scipy counts no iterations where the bounds fix every variable.
            assert row["opt_ga_nit"].isdigit() and (row["opt_dc_nit"].isdigit() or float(row["d_max_bits"]) == 0)
        assert len(rows) == len(HELPERS) * len(INTERFERENCES) * DRAWS * len(BUDGETS)
        # In setting, draw and budget order.
        order = [(int(r["helpers"]), float(r["interference"]), int(r["draw"]), float(r["d_max_bits"])) for r in rows]
        assert order == sorted(order)

    def test_summary_csv_holds_means_standard_errors_and_differences(self, runs, expected):
        tmp_path, _ = runs
        rows = read_rows(tmp_path / "processes.csv")
        assert len(rows) == len(HELPERS) * len(INTERFERENCES) * len(BUDGETS)
        for row in rows:
            n, p, j = int(row["helpers"]), float(row["interference"]), BUDGETS.index(float(row["d_max_bits"]))
            table = [expected[n, p, i, j][0] for i in range(DRAWS)]
            for k, name in enumerate(RATE_COLUMNS):
                if table[0][k] is None:
                    assert row[name] == row[name + "_se"] == row[name + "_to_best_dc"] == ""
                    continue
                rates = np.array([r[k] for r in table])
                gaps = rates - np.array([r[RATE_COLUMNS.index("rate_best_dc")] for r in table])
                assert float(row[name]) == np.mean(rates)
                assert float(row[name + "_se"]) == np.std(rates, ddof=1) / np.sqrt(DRAWS)
                if name != "rate_best_dc":
                    assert float(row[name + "_to_best_dc"]) == np.mean(gaps)
                    assert float(row[name + "_to_best_dc_se"]) == np.std(gaps, ddof=1) / np.sqrt(DRAWS)

    def test_a_single_draw_has_no_standard_error(self):
        study = new_study([1], [1.0], 1, [0.0], SEED)
        study.cells[0][0][0] = tuple(Outcome(1.0) for _ in study.settings[0].schemes)
        summary = output.summarise(study, 0)
        assert summary.means == [[1.0] * len(study.settings[0].schemes)] and all(np.isnan(summary.errors[0]))
        assert summary.gaps == [[0.0] * len(study.settings[0].schemes)]

    def test_a_missing_result_is_an_error(self):
        study = new_study([1], [1.0], 2, [0.0], SEED)
        study.cells[0][0][0] = tuple(Outcome(1.0) for _ in study.settings[0].schemes)
        with pytest.raises(RuntimeError, match=r"\(1, 0\)"):
            output.summarise(study, 0)

    def test_draws_follow_their_own_seeds(self):
        first = draw_instances(2, 3, SEED)
        again = draw_instances(2, 5, SEED)[:3]
        for a, b in zip(first, again):
            assert np.array_equal(a.v_channel, b.v_channel) and np.array_equal(a.nda_interf, b.nda_interf)
        assert not np.array_equal(first[0].v_channel, first[1].v_channel)
        # The per-draw CSV's seed makes the draw again on its own, and another
        # interference power scales the same covariance.
        alone = draw_instance(2, draw_seeds(3, SEED)[2], 4.0)
        assert np.array_equal(alone.v_channel, first[2].v_channel)
        assert np.allclose(alone.nda_interf, 4.0 * first[2].nda_interf, rtol=1e-15, atol=0)
        sigma = first[0].nda_interf
        assert np.allclose(sigma, sigma.conj().T) and np.linalg.eigvalsh(sigma).min() > -1e-12

    def test_settings_cross_helpers_with_interference(self):
        study = new_study([1, 4], [0.1, 1.0, 10.0], 2, [1.0], SEED)
        assert study.settings == [Setting(n, p) for n in (1, 4) for p in (0.1, 1.0, 10.0)]
        assert study.size == 6 * 2
        assert "rate_binning" in [s.column for s in study.settings[0].schemes]
        assert "rate_binning" not in [s.column for s in study.settings[3].schemes]

    @pytest.mark.parametrize("budget, ub, bc", [(0, 0, 0), (2, 2, 2)])
    def test_integer_rates_count(self, budget, ub, bc):
        # h_0 = 0: the base station's own rate clamps to the integer 0, and
        # an integer budget flows through the upper bound unchanged.
        instance = Instance(np.array([0.0, 2.0], dtype=complex), np.zeros((2, 2), dtype=complex))
        h, s = instance.v_channel, instance.nda_interf
        assert type(velmora.rates.rate_ub(h, s, budget)) is int
        assert type(velmora.rates.rate_bc(h, s, budget)) is int
        outcomes = cells.evaluate(instance, budget, ("rate_ub", "rate_bc", "rate_opt_dc"))
        assert (outcomes[0].rate, outcomes[1].rate) == (ub, bc)
        assert all(type(o.rate) is float for o in outcomes)

    def test_scheme_columns_are_unique(self):
        assert len({s.column for s in schemes.SCHEMES}) == len(schemes.SCHEMES)
        styles = [(s.style.linestyle, s.style.marker) for s in schemes.SCHEMES]
        # Told apart in greyscale: no two share both line style and marker.
        assert len(set(map(repr, styles))) == len(styles)

    @pytest.mark.parametrize(
        # A case where a description counted but never sent would beat the GA
        # optimum, and seeded cells where DC is above it with bits sent.
        "draw, budget", [(None, 2.0), (5, 0.5), (5, 3.0), (10, 2.0), (14, 3.0)])
    def test_distributed_compression_gains_only_with_bits_sent(self, draw, budget):
        # What the descriptions of a set of helpers add reaches the base
        # station through the bits that set sends: the DC rate is at most the
        # GA rate without their descriptions plus those bits, for every set.
        # A description counted by rate_ga but never sent breaks this.
        if draw is None:
            h, s = np.array([1.0, 1.0, 0.5]), np.zeros((3, 3))
        else:
            instance = draw_instances(2, 16, 2024)[draw]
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


class TestPointChecks:
    """Every optimiser's reported point is checked: within the budget (to
    rounding) and, for distributed compression, every condition kept."""

    INSTANCE = Instance(np.array([1.0, 1.0, 0.5], dtype=complex), np.zeros((3, 3), dtype=complex))

    @pytest.mark.parametrize("v_bits, kept", [
        ([0.5, 0.5], True),
        ([0.5, 0.5 + 0.9e-9], True),   # rounding of the sum
        ([0.5, 0.5 + 2e-9], False),
        ([1.2, -0.2], False),
    ])
    def test_ga_point_within_budget(self, monkeypatch, v_bits, kept):
        real = velmora.sundrel.opt_ga(self.INSTANCE.v_channel, self.INSTANCE.nda_interf, 1.0)
        real.x = np.array(v_bits)
        monkeypatch.setattr(velmora.sundrel, "opt_ga", lambda h, s, d: real)
        assert cells.evaluate(self.INSTANCE, 1.0, ("rate_opt_ga",))[0].kept is kept

    @pytest.mark.parametrize("x, kept", [
        # The GA point sent as described meets every condition.
        ([0.5, 0.5, 0.5, 0.5, 0.0], True),
        ([0.6, 0.5, 0.6, 0.5, 0.0], False),  # 0.1 bits over the budget
        ([0.0, 0.0, 2.0, 2.0, 0.0], False),  # described, never sent: conditions broken
        ([0.5, 0.5, 0.5, 0.5, np.nan], False),
    ])
    def test_dc_point_within_budget_and_conditions(self, monkeypatch, x, kept):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
            real = velmora.sundrel.opt_dc(self.INSTANCE.v_channel, self.INSTANCE.nda_interf, 1.0)
        real.x = np.array(x)
        monkeypatch.setattr(velmora.sundrel, "opt_dc", lambda h, s, d: real)
        assert cells.evaluate(self.INSTANCE, 1.0, ("rate_opt_dc",))[0].kept is kept

    @pytest.mark.parametrize("post, pre, hull, residual, kept", [
        (None, None, None, None, True),  # best_dc's own point
        # Described but never sent, though reported as feasible: orlisk_cts
        # finds the conditions broken.
        ([0.0, 0.0], [2.0, 2.0], 0.0, 0.0, False),
        (None, None, None, 1e-6, False),  # its own evaluation finds one broken
        ([0.6, 0.5], [0.6, 0.5], 0.0, 0.0, False),  # over the budget
    ])
    def test_best_dc_point_checked_by_its_own_and_an_independent_evaluation(
            self, monkeypatch, post, pre, hull, residual, kept):
        import dataclasses

        real = velmora.optimal.best_dc(self.INSTANCE.v_channel, self.INSTANCE.nda_interf, 1.0)
        changes = {name: value for name, value in [("v_dc_bits", post), ("v_ga_bits", pre), ("d_lambda", hull),
                                                   ("max_residual", residual)] if value is not None}
        scripted = dataclasses.replace(real, **{k: np.array(v) if isinstance(v, list) else v
                                                 for k, v in changes.items()})
        monkeypatch.setattr(velmora.optimal, "best_dc", lambda h, s, d: scripted)
        assert cells.evaluate(self.INSTANCE, 1.0, ("rate_best_dc",))[0].kept is kept

    def test_best_points_are_kept(self):
        for instance in draw_instances(3, 3, SEED, interference=2.0):
            outcomes = cells.evaluate(instance, 2.0, ("rate_best_ga", "rate_best_dc"))
            assert [o.kept for o in outcomes] == [True, True]

    def test_a_broken_point_is_counted_and_left_out_of_the_means(self):
        study = new_study([2], [1.0], 2, [0.5, 1.0], SEED)
        optimised = [s.optimiser for s in study.settings[0].schemes]
        for i, (success, kept) in enumerate([(True, True), (False, False)]):
            for j in range(2):
                study.cells[0][i][j] = tuple(
                    Outcome(1.0 + i, success, 3, 0.5, kept or j == 1) if o else Outcome(1.0) for o in optimised)
        counts = output.optimiser_counts(study)
        assert counts == {o: (2, 1, 4) for o in OPTIMISERS}
        summary = output.summarise(study, 0)
        k = optimised.index("opt_dc")
        assert math.isnan(summary.means[0][k]) and math.isnan(summary.gaps[0][k])
        assert summary.means[1][k] == 1.5
        assert output.check_line(counts).startswith(
            "points that keep to their budget (+1e-09 bits) and to every condition: opt_ga 3 of 4, ")


class TestFiles:
    def test_a_file_is_replaced_whole_or_not_at_all(self, tmp_path):
        path = tmp_path / "table.csv"
        path.write_text("old\n")
        with pytest.raises(KeyboardInterrupt):
            with output.replacing(str(path)) as stream:
                stream.write("half of the new")
                raise KeyboardInterrupt
        assert path.read_text() == "old\n" and os.listdir(tmp_path) == ["table.csv"]
        output.write_text(str(path), "new\n")
        assert path.read_text() == "new\n" and os.listdir(tmp_path) == ["table.csv"]

    def test_caption_states_the_setting(self):
        study = new_study([4], [0.1, 10.0], 3, [1.0], SEED)
        text = output.caption(study, 1, SEED)
        for part in ("N = 4 helpers", "3 random configurations", "interference power 10 ", "root seed 7",
                     "bits per complex channel use", "one standard error", "DC, best"):
            assert part in text

    @pytest.mark.parametrize("fmt, magic", [("png", b"\x89PNG\r\n\x1a\n"), ("pdf", b"%PDF"), ("svg", b"<?xml")])
    def test_figure_formats(self, tmp_path, fmt, magic):
        pytest.importorskip("matplotlib")
        from velmora.study.plotting import plot

        study = new_study([1], [1.0], 2, [0.0, 1.0], SEED)
        for i in range(2):
            for j in range(2):
                study.cells[0][i][j] = tuple(Outcome(0.5 * j + 0.1 * i + 0.01 * k)
                                             for k in range(len(study.settings[0].schemes)))
        path = tmp_path / f"figure.{fmt}"
        plot(str(path), fmt, study, 0, output.summarise(study, 0), 3.5, 8)
        assert path.read_bytes().startswith(magic) and os.listdir(tmp_path) == [path.name]


class TestBinning:
    def test_closed_form_without_interference(self):
        h = np.array([0.523, 3.695], dtype=complex)
        r0 = 0.5
        d = (1 + abs(h[1]) ** 2 / (1 + abs(h[0]) ** 2)) / (2**r0 - 1)
        closed = np.log2(1 + abs(h[0]) ** 2 + abs(h[1]) ** 2 / (1 + d))
        instance = Instance(h, np.zeros((2, 2), dtype=complex))
        assert schemes.binning_rate(instance, r0) == pytest.approx(closed, rel=1e-12)
        assert closed == pytest.approx(0.7987, abs=1e-4)
        # opt_dc stays at the GA point here (its bounds cap every
        # pre-compression rate at the budget), well below binning.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
            result = velmora.sundrel.opt_dc(h, instance.nda_interf, r0)
        assert velmora.sundrel.rate_opt_dc(h, instance.nda_interf, result) == pytest.approx(0.7215, abs=1e-4)

    def test_at_least_the_ga_rate_and_the_base_station_alone_at_0(self):
        for instance in draw_instances(1, 5, SEED, interference=2.0):
            h, s = instance.v_channel, instance.nda_interf
            alone = velmora.rates.rate_bc(h[:1], s[:1, :1], np.inf)
            assert schemes.binning_rate(instance, 0.0) == pytest.approx(alone, rel=1e-12)
            for budget in (0.5, 2.0):
                assert schemes.binning_rate(instance, budget) >= velmora.rates.rate_ga(h, s, [budget]) - 1e-12

    def test_best_dc_reaches_it_under_interference(self):
        # The closed form holds for any Sigma with Var(Y1 | Y0) in place of
        # 1 + |h1|^2 / (1 + |h0|^2): "DC, best" lies on the dashed curve.
        for instance in draw_instances(1, 3, SEED, interference=2.0):
            for budget in (0.0, 0.5, 2.0):
                best = velmora.optimal.best_dc(instance.v_channel, instance.nda_interf, budget)
                assert best.rate == pytest.approx(schemes.binning_rate(instance, budget), rel=1e-9)


@pytest.fixture(scope="module")
def seeded_study():
    """The study's own seeded cells (default seed, draws and budgets) with
    2, 3 and 5 helpers."""
    study = new_study([2, 3, 5], [1.0], 4, [0.0, 1.0, 2.0, 3.0], 2024)
    run(study, lambda tasks: run_local(tasks, workers=4))
    return study


def test_every_reported_point_is_kept_and_no_dc_rate_above_the_best(seeded_study):
    # Every optimiser keeps to its budget and conditions on these cells, and
    # best_dc is the optimum at that budget: opt_dc reaches no more, to
    # within the single-precision tolerance of orlisk's verdict.
    assert output.check_line(output.optimiser_counts(seeded_study)) == (
        "points that keep to their budget (+1e-09 bits) and to every condition: "
        "opt_ga 48 of 48, opt_dc 48 of 48, best_ga 48 of 48, best_dc 48 of 48")
    for s, setting in enumerate(seeded_study.settings):
        columns = [sc.column for sc in setting.schemes]
        opt, best = columns.index("rate_opt_dc"), columns.index("rate_best_dc")
        for row in seeded_study.cells[s]:
            for cell in row:
                assert cell[opt].rate <= cell[best].rate + 1e-6
