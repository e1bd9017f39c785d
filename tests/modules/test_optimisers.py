"""The optimisers of velmora.sundrel against the plain-Python reference: the
results of real minimisations, the form of every call to scipy, the steps of
the DC search driven by a scripted minimiser, the DC objective and achieved
rate, and the module's globals."""
import subprocess
import sys
import types
import warnings

import numpy as np
import pytest
from scipy import optimize
from threadpoolctl import threadpool_limits

import velmora.optimal
import velmora.orlisk
import velmora.rates
import velmora.sundrel
from testkit import reference
from testkit.instances import configuration
from testkit.same import assert_same, assert_same_outcome, outcome
from testkit.standins import Minimize, NumpyRecorder

IMPLEMENTATIONS = {"extension": velmora.sundrel, "reference": reference.sundrel}


@pytest.fixture(params=list(IMPLEMENTATIONS))
def sundrel(request):
    """Runs a test against the extension and against the reference."""
    return IMPLEMENTATIONS[request.param]


def assert_same_result(ours, theirs):
    assert_same(ours.x, theirs.x)
    assert_same(ours.fun, theirs.fun)
    assert (ours.nfev, ours.nit, ours.status, ours.message) == (
        theirs.nfev, theirs.nit, theirs.status, theirs.message)


class TestGaOptimiser:
    @pytest.mark.parametrize("n, seed, d_max_bits", [(1, 3, 2.0), (2, 5, 3), (3, 7, 2.5)])
    def test_result_matches_reference(self, n, seed, d_max_bits):
        h, s, _ = configuration(seed, n)
        ours = velmora.sundrel.opt_ga(h, s, d_max_bits)
        theirs = reference.sundrel.opt_ga(h, s, d_max_bits)
        assert_same_result(ours, theirs)
        d_rate = velmora.sundrel.rate_opt_ga(h, s, ours)
        assert type(d_rate) is np.float64
        assert d_rate == reference.sundrel.rate_opt_ga(h, s, theirs)

    def test_call_form(self, sundrel, monkeypatch):
        h, s, _ = configuration(5, 2)
        spy = Minimize(delegate=True)
        monkeypatch.setattr(sundrel, "optimize", spy)
        result = sundrel.opt_ga(h, s, 3)
        (call,) = spy.calls
        assert result is call.result
        fn_objective, v_intl_guess = call.args
        assert list(call.kwargs) == ["bounds", "constraints"]
        bounds = call.kwargs["bounds"]
        assert bounds.dtype == object and bounds.shape == (2, 2)
        assert [tuple(row) for row in bounds] == [(0, None), (0, None)]
        constraint = call.kwargs["constraints"]
        assert type(constraint) is dict and list(constraint) == ["type", "fun"]
        assert constraint["type"] == "ineq"
        # An integer budget still starts from a float vector (true division).
        assert call.x0.dtype == np.float64 and list(call.x0) == [1.5, 1.5]
        assert constraint["fun"](np.array([1.0, 0.25])) == 1.75
        # The rate of the result is the objective that was minimised, negated.
        assert sundrel.rate_opt_ga(h, s, result) == -fn_objective(result.x)

    def test_zero_budget(self, sundrel, monkeypatch):
        spy = Minimize(delegate=True)
        monkeypatch.setattr(sundrel, "optimize", spy)
        result = sundrel.opt_ga(*configuration(5, 2)[:2], 0)
        assert list(spy.calls[0].x0) == [0.0, 0.0]
        assert list(result.x) == [0.0, 0.0]

    def test_column_channel(self, sundrel):
        h, s, _ = configuration(7, 3)
        column = sundrel.opt_ga(h.reshape(4, 1), s, 2.5)
        assert column.x.shape == (3,)
        assert_same(column.x, sundrel.opt_ga(h, s, 2.5).x)

    def test_rate_opt_ga_takes_any_object_with_x(self, sundrel):
        h, s, _ = configuration(5, 2)
        result = types.SimpleNamespace(x=[1.0, 0.5])
        assert sundrel.rate_opt_ga(h, s, result) == sundrel.rates.rate_ga(h, s, [1.0, 0.5])
        with pytest.raises(AttributeError):
            sundrel.rate_opt_ga(h, s, object())

    def test_channel_without_length(self, sundrel):
        with pytest.raises(TypeError, match="has no len"):
            sundrel.opt_ga(1.0, np.zeros((2, 2)), 1.0)


# The DC search with real minimisations: each configuration runs once per
# implementation, with a spy on scipy.
DC_CASES = [(1, 11, 2.0), (2, 3, 1), (3, 2, 1)]


@pytest.fixture(scope="module")
def dc_runs():
    runs = {}
    with warnings.catch_warnings():
        # The DC bound is complex (the violation amounts are); scipy keeps its real part.
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        for name, module in IMPLEMENTATIONS.items():
            saved = module.optimize
            try:
                for case in DC_CASES:
                    n, seed, d_max_bits = case
                    module.optimize = spy = Minimize(delegate=True)
                    h, s, _ = configuration(seed, n)
                    runs[name, case] = (module.opt_dc(h, s, d_max_bits), spy)
            finally:
                module.optimize = saved
    return runs


class TestDcOptimiser:
    @pytest.mark.parametrize("case", DC_CASES)
    def test_result_matches_reference(self, dc_runs, case):
        ours, _ = dc_runs["extension", case]
        theirs, _ = dc_runs["reference", case]
        assert_same_result(ours, theirs)
        h, s, _ = configuration(case[1], case[0])
        d_rate = velmora.sundrel.rate_opt_dc(h, s, ours)
        assert type(d_rate) is type(reference.sundrel.rate_opt_dc(h, s, theirs))
        assert d_rate == reference.sundrel.rate_opt_dc(h, s, theirs)

    @pytest.mark.parametrize("name", list(IMPLEMENTATIONS))
    @pytest.mark.parametrize("case", DC_CASES)
    def test_four_passes_of_one_form(self, dc_runs, name, case):
        n, _, d_max_bits = case
        result, spy = dc_runs[name, case]
        # The benchmark's minimisation first, then four passes.
        ga, *passes = spy.calls
        assert type(ga.kwargs["constraints"]) is dict and len(passes) == 4
        # The result is the last minimisation's, whatever happened to its x.
        assert result is passes[-1].result
        assert result.x.shape == (2 * n + 1,)
        first = passes[0]
        assert list(first.x0) == [d_max_bits / n] * (2 * n) + [0.0]
        bounds = first.kwargs["bounds"]
        assert bounds.shape == (2 * n + 1, 2) and (bounds == [0, d_max_bits]).all()
        constraint_sum = first.kwargs["constraints"][0]
        for call in passes:
            assert len(call.args) == 2 and list(call.kwargs) == ["bounds", "constraints"]
            assert call.args[0] is first.args[0] and call.kwargs["bounds"] is bounds
            constraints = call.kwargs["constraints"]
            assert type(constraints) is list and len(constraints) == 2
            assert constraints[0] is constraint_sum
            assert [list(c) for c in constraints] == [["type", "fun"]] * 2
            assert [c["type"] for c in constraints] == ["ineq", "ineq"]
        # A DC bound of its own in every pass.
        assert len({id(spy.constraint_functions(k)[1]) for k in range(1, 5)}) == 4


class LastPoints:
    """scipy's minimiser, keeping a copy of every point it returned (opt_dc
    may replace a result's x afterwards)."""

    def __init__(self):
        self.points = []

    def minimize(self, *args, **kwargs):
        result = optimize.minimize(*args, **kwargs)
        self.points.append(np.array(result.x, copy=True))
        return result


def one_thread_opt_dc(module, h, s, d_max_bits):
    """opt_dc of `module` with one BLAS thread (scipy's points depend on the
    threads' order of summation), and the points its minimisations returned."""
    saved, module.optimize = module.optimize, LastPoints()
    try:
        with threadpool_limits(limits=1, user_api="blas"), warnings.catch_warnings():
            warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
            return module.opt_dc(h, s, d_max_bits), module.optimize.points
    finally:
        module.optimize = saved


class TestDcBudget:
    # Seeded cells on which scipy's last pass sends more than the budget, by
    # 5e-5 and 1 bits (SLSQP's points differ between scipy releases; these
    # two go over with scipy 1.13 to 1.18).
    @pytest.mark.parametrize("n, seed, d_max_bits", [(2, 1, 1.0), (3, 5, 1.0)])
    def test_a_last_pass_over_the_budget_is_rejected(self, n, seed, d_max_bits):
        h, s, _ = configuration(seed, n)
        (ours, points), (theirs, _) = (one_thread_opt_dc(m, h, s, d_max_bits) for m in IMPLEMENTATIONS.values())
        assert sum(points[-1][:n]) > d_max_bits + 1e-9
        assert sum(ours.x[:n]) <= d_max_bits + 1e-9
        assert not np.array_equal(ours.x, points[-1])
        assert_same_result(ours, theirs)

    # Seeded cells of the study's form (complex unit-variance gains,
    # Sigma = a a^H / (N + 1)) at its budgets, among them cells whose points
    # sent up to 6 bits more than the budget, for a DC rate up to 0.83 bits
    # above the optimum, before the search rejected such points.
    @pytest.mark.parametrize("n, seeds", [(2, [2008, 2046]), (3, [3001, 3014]), (5, [5002])])
    def test_no_reported_rate_beyond_the_budget_or_the_optimum(self, n, seeds):
        for seed in seeds:
            h, s, _ = configuration(seed, n)
            for d_max_bits in (0.5, 1.0, 2.0, 3.0):
                result, _ = one_thread_opt_dc(velmora.sundrel, h, s, d_max_bits)
                assert sum(result.x[:n]) <= d_max_bits + 1e-9
                best = velmora.optimal.best_dc(h, s, d_max_bits)
                assert velmora.sundrel.rate_opt_dc(h, s, result) <= best.rate + 1e-6


# The DC search driven step by step: a scripted minimiser returns chosen
# points and `rate_opt_dc` chosen rates, against a benchmark of 1 for one
# helper with d_max_bits = 2.
BENCHMARK = 1.0
V_OPT_GA = [1.5]
FIRST = [2.0, 2.0, 0.0]
FALLBACK = [1.5, 1.5, 0.0]
P1, P2, P3, P4 = [0.1, 0.2, 0.01], [0.3, 0.4, 0.02], [0.5, 0.6, 0.03], [0.7, 0.8, 0.04]
NAN = [np.nan, 1.0, 0.0]
# Sends 2.5 bits of a budget of 2; sends one rounding step more than the
# budget; sends just beyond the tolerance of 1e-9 bits.
OVER = [2.5, 1.0, 0.0]
ROUNDING_OVER = [np.nextafter(2.0, 3.0), 1.0, 0.0]
JUST_OVER = [2.0 + 2e-9, 1.0, 0.0]
WORSE = 0.5


class ScriptedSearch:
    """Runs opt_dc with the benchmark above, a scripted minimiser (`spy`)
    and scripted rates; `seen` is the x that each rate_opt_dc call saw."""

    def __init__(self, sundrel, monkeypatch):
        self.sundrel, self.monkeypatch = sundrel, monkeypatch

    def run(self, points, rates, v_channel=None, d_max_bits=2, during=None):
        self.spy, self.seen = Minimize(points, during=during), []

        def rate_opt_dc(v_channel, nda_interf, opt_result_dc):
            self.seen.append(np.array(opt_result_dc.x, copy=True))
            return rates[len(self.seen) - 1]

        benchmark = types.SimpleNamespace(x=np.array(V_OPT_GA))
        for name, value in [
            ("optimize", self.spy),
            ("rate_opt_dc", rate_opt_dc),
            ("opt_ga", lambda *args: benchmark),
            ("rates", types.SimpleNamespace(rate_ga=lambda *args: BENCHMARK)),
        ]:
            self.monkeypatch.setattr(self.sundrel, name, value)
        v_channel = np.ones(2) if v_channel is None else v_channel
        return self.sundrel.opt_dc(v_channel, np.zeros((2, 2)), d_max_bits)


@pytest.fixture
def search(sundrel, monkeypatch):
    return ScriptedSearch(sundrel, monkeypatch)


class TestDcSearchSteps:
    @pytest.mark.parametrize(
        "points, rates, starts, checked, x",
        [
            # A rate equal to the benchmark is not worse.
            ([P1, P2, P3, P4], [BENCHMARK] * 5, [FIRST, P1, P2, P3], P4, P4),
            # Worse results of passes 1 to 3 are still accepted.
            ([P1, P2, P3, P4], [WORSE, WORSE, WORSE, 1, 1], [FIRST, P1, P2, P3], P4, P4),
            # Pass 4 rejects a worse result: x goes back to its start point.
            ([P1, P2, P3, P4], [1, 1, 1, WORSE, 1], [FIRST, P1, P2, P3], P3, P3),
            # A NaN is rejected in any pass; the next pass restarts from the accepted point.
            ([P1, NAN, P3, P4], [1] * 5, [FIRST, P1, P1, P3], P4, P4),
            ([NAN] * 4, [1] * 5, [FIRST] * 4, FIRST, FIRST),
            # The final check falls back to the Gaussian-approximation optimum.
            ([NAN] * 4, [1, 1, 1, 1, WORSE], [FIRST] * 4, FIRST, FALLBACK),
            ([P1, P2, P3, P4], [1, 1, 1, 1, WORSE], [FIRST, P1, P2, P3], P4, FALLBACK),
            # A result over the budget is rejected in any pass, as a NaN is.
            ([P1, OVER, P3, P4], [1] * 5, [FIRST, P1, P1, P3], P4, P4),
            ([P1, P2, P3, OVER], [1] * 5, [FIRST, P1, P2, P3], P3, P3),
            ([OVER] * 4, [1] * 5, [FIRST] * 4, FIRST, FIRST),
            ([OVER] * 4, [1, 1, 1, 1, WORSE], [FIRST] * 4, FIRST, FALLBACK),
            # Rounding is within the budget; anything beyond the tolerance is not.
            ([P1, P2, P3, ROUNDING_OVER], [1] * 5, [FIRST, P1, P2, P3], ROUNDING_OVER, ROUNDING_OVER),
            ([P1, P2, P3, JUST_OVER], [1] * 5, [FIRST, P1, P2, P3], P3, P3),
        ],
        ids=["equal", "worse-early", "worse-late", "nan", "all-nan", "all-nan-worse", "final-worse",
             "over-early", "over-last", "all-over", "all-over-worse", "rounding-over", "just-over"],
    )
    def test_accept_reject_and_fallback(self, search, points, rates, starts, checked, x):
        result = search.run(points, rates)
        assert [list(call.x0) for call in search.spy.calls] == starts
        # One rate per pass, taken of the pass's own result, then the final check.
        assert len(search.seen) == 5
        for got, expected in zip(search.seen, points + [checked]):
            np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(result.x, x)
        assert result.x.dtype == np.float64
        # Only x is replaced: fun still belongs to the fourth minimisation.
        assert result is search.spy.calls[-1].result and result.fun == 4

    def test_nan_budget_falls_back(self, search):
        result = search.run([], [1] * 5, d_max_bits=float("nan"))
        assert np.isnan(search.spy.calls[0].x0[:2]).all()
        np.testing.assert_array_equal(result.x, FALLBACK)

    def test_a_first_point_over_the_budget_falls_back(self, search):
        # Seven equal shares of 1e7 bits sum to 1.9e-9 bits more than 1e7:
        # with every pass rejected, the final check finds the first point
        # over the budget although its rate is not worse.
        first = np.ones(7) * 1e7 / 7
        assert sum(first) - 1e7 > 1e-9
        result = search.run([NAN] * 4, [1] * 5, v_channel=np.ones(8), d_max_bits=1e7)
        np.testing.assert_array_equal(search.seen[-1], np.append([first, first], [0]))
        np.testing.assert_array_equal(result.x, FALLBACK)

    def test_the_test_is_evaluated_in_full(self, search):
        # With a NaN result and a rate that is an array, the worse-and-late
        # half is still evaluated and combined, so the first pass's test is
        # already ambiguous.
        with pytest.raises(ValueError, match="truth value of an array"):
            search.run([NAN], [np.array([WORSE, 2.0])] * 5)
        assert len(search.spy.calls) == 1

    def test_zero_budget(self, search):
        search.run([], [1] * 5, v_channel=np.ones(3), d_max_bits=0)
        assert list(search.spy.calls[0].x0) == [0.0] * 5
        bounds = search.spy.calls[0].kwargs["bounds"]
        assert bounds.shape == (5, 2) and not bounds.any()

    def test_inner_functions(self, sundrel, search, monkeypatch):
        """Two helpers, configuration (1, 2, 3, 4, 5): the sum bound, the
        objective through fn_dc_objective, and the DC bound reading the margin
        as it stands when it is called."""
        violations = np.array([0.0, 0.25])
        cts_calls, during = [], []

        def orlisk_cts(*args, **kwargs):
            cts_calls.append((args, kwargs))
            return violations

        monkeypatch.setattr(sundrel, "orlisk", types.SimpleNamespace(orlisk_cts=orlisk_cts))
        monkeypatch.setattr(sundrel, "fn_dc_objective", lambda *args: ("objective", args))
        v_config = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
        h = np.ones(3)

        def record(call):
            fn_sum_bd, fn_dc_bd = (c["fun"] for c in call.kwargs["constraints"])
            during.append((fn_sum_bd(v_config), fn_dc_bd(v_config), call.args[0](v_config)))

        search.run([], [1] * 5, v_channel=h, d_max_bits=2, during=record)
        margins = [-2, -0.5, -0.125, -0.03125]
        assert [d[0] for d in during] == [2 - 3.0] * 4
        assert [d[1] for d in during] == [m - 0.25 for m in margins]
        assert all(d[2][0] == "objective" for d in during)
        args = during[0][2][1]
        assert args[0] is h and args[2] is v_config and len(args) == 3
        args, kwargs = cts_calls[0]
        assert args[0] is h and len(args) == 2
        assert list(kwargs) == ["v_dc_bits", "v_ga_bits", "d_lambda"]
        assert list(kwargs["v_dc_bits"]) == [1, 2] and list(kwargs["v_ga_bits"]) == [3, 4]
        assert kwargs["d_lambda"] == 5
        # After the search every DC bound reads the margin it ended with.
        for k in range(4):
            assert search.spy.constraint_functions(k)[1](v_config) == -0.0078125 - 0.25

    @pytest.mark.parametrize("amounts", [
        np.array([0.0, 0.25, -1.5, 0.25 + 1e-3j, 0.25 - 2j], dtype=np.complex64),
        np.array([-0.0, 0.0, -0.0j], dtype=np.complex64),
        np.array([3.0e38, -3.0e38, 1.0], dtype=np.complex64),
        np.array([1.0 + 1j, np.nan, 2.0], dtype=np.complex64),
        np.array([1.0, np.inf], dtype=np.complex64),
        np.zeros(0, dtype=np.complex64),
        np.arange(12, dtype=np.complex64)[::-3],
        np.array([0.5, 0.75]),
        [0.5, 0.75],
    ] + [np.random.default_rng(seed).normal(size=16).astype(np.complex64) * 4
         + 1j * np.random.default_rng(seed + 50).integers(-1, 2, size=16).astype(np.float32)
         for seed in range(5)],
        ids=["ties", "zeros", "near-float-range", "nan", "inf", "empty", "strided", "float64",
             "list", "random0", "random1", "random2", "random3", "random4"])
    def test_dc_bound_value(self, sundrel, search, monkeypatch, amounts):
        """fn_dc_bd is -max(amounts - margin) with the builtin max, to the
        bit and by type, for every kind of amounts orlisk_cts may give."""
        monkeypatch.setattr(sundrel, "orlisk",
                            types.SimpleNamespace(orlisk_cts=lambda *args, **kwargs: amounts))
        monkeypatch.setattr(sundrel, "fn_dc_objective", lambda *args: 0.0)
        v_config = np.ones(5)
        compared = []

        def during(call):
            bound = call.kwargs["constraints"][1]["fun"]
            margin = [-2, -0.5, -0.125, -0.03125][len(compared)]
            compared.append((outcome(bound, v_config), outcome(lambda: -max(amounts - margin))))

        search.run([], [1] * 5, v_channel=np.ones(3), d_max_bits=2, during=during)
        assert len(compared) == 4
        for outcomes in compared:
            assert_same_outcome(*outcomes)

    @pytest.mark.parametrize("v_config, n_channel", [
        (np.array([0.25, -0.0, 7.5, 1.0, 0.5]), 3),
        (np.array([-0.0, -0.0, 1.0]), 3),
        (np.array([1e308, 1e308, 0.0]), 3),
        (np.array([np.inf, -np.inf, 0.0]), 3),
        (np.array([np.nan, 1.0, 0.0]), 3),
        (np.array([0.1, 0.2, 0.3]), 1),
        (np.array([0.1, 0.2, 0.3]), 6),
        (np.arange(10.0)[::-2], 3),
        (np.array([1, 2, 3]), 3),
        ([0.5, 0.25, 1.0], 3),
    ], ids=["mixed", "negative-zeros", "overflow", "inf-minus-inf", "nan", "no-helpers",
            "past-the-end", "strided", "int-array", "list"])
    @pytest.mark.parametrize("d_max_bits", [2, 2.5, np.float64(0.1), -1e308],
                             ids=["int", "float", "float64", "huge"])
    def test_sum_bound_value(self, sundrel, search, monkeypatch, v_config, n_channel, d_max_bits):
        """fn_sum_bd is d_max_bits - sum(v_config[0:N]) with the builtin sum,
        to the bit, by type and with numpy's warnings."""
        monkeypatch.setattr(sundrel, "fn_dc_objective", lambda *args: 0.0)
        n_helpers = n_channel - 1
        compared = []

        def during(call):
            bound = call.kwargs["constraints"][0]["fun"]
            compared.append((outcome(bound, v_config),
                             outcome(lambda: d_max_bits - sum(v_config[0:n_helpers]))))

        search.run([], [1] * 5, v_channel=np.ones(n_channel), d_max_bits=d_max_bits, during=during)
        assert len(compared) == 4
        for outcomes in compared:
            assert_same_outcome(*outcomes)

class RecordingVector:
    """A configuration vector that records the keys it is indexed with."""

    def __init__(self, values):
        self.values, self.keys = np.asarray(values, dtype=float), []

    def __array__(self, dtype=None, copy=None):
        return self.values

    def __getitem__(self, key):
        self.keys.append(key)
        return self.values[key]


class TestDcObjective:
    @pytest.mark.parametrize("position", [0, 1, 2])
    def test_nan_anywhere_is_infinity_without_a_rate(self, sundrel, monkeypatch, position):
        monkeypatch.setattr(sundrel, "rates", None)
        v_config = [1.0, 1.0, 0.0]
        v_config[position] = np.nan
        # v_channel is not read either: it has no shape.
        result = sundrel.fn_dc_objective(None, None, np.array(v_config))
        assert type(result) is float and result == float("inf")

    def test_call_form(self, sundrel, monkeypatch):
        calls = []

        def rate_ga(*args, **kwargs):
            calls.append((args, kwargs))
            return np.float64(1.25)

        monkeypatch.setattr(sundrel, "rates", types.SimpleNamespace(rate_ga=rate_ga))
        h, s = np.ones((3, 1)), np.zeros((3, 3))
        v_config = RecordingVector([1.0, 2.0, 3.0, 4.0, 0.5])
        result = sundrel.fn_dc_objective(h, s, v_config)
        assert type(result) is np.float64 and result == -(1.25 - 0.5)
        ((args, kwargs),) = calls
        assert args == (h, s) and list(kwargs) == ["v_bits"]
        assert list(kwargs["v_bits"]) == [3.0, 4.0]
        assert v_config.keys == [slice(2, -1), -1]

    def test_only_the_pre_compression_rates_and_lambda_count(self, sundrel):
        h, s, _ = configuration(5, 2)
        d_rate = sundrel.rates.rate_ga(h, s, np.array([1.0, 2.0]))
        assert sundrel.fn_dc_objective(h, s, np.array([0.3, 0.1, 1.0, 2.0, 0.0])) == -d_rate
        assert sundrel.fn_dc_objective(h, s, np.array([5.0, 0.0, 1.0, 2.0, 0.25])) == -(d_rate - 0.25)

    def test_channel_without_shape(self, sundrel):
        with pytest.raises(AttributeError, match="shape"):
            sundrel.fn_dc_objective([1.0, 1.0], np.zeros((2, 2)), np.array([1.0, 1.0, 0.0]))

    def test_matches_the_achieved_rate_of_a_sane_configuration(self, sundrel):
        h, s, _ = configuration(5, 2)
        v_opt_ga = sundrel.opt_ga(h, s, 2.0).x
        # The fallback configuration: no compression beyond the GA rates.
        v_config = np.append([v_opt_ga, v_opt_ga], np.array([0]))
        d_rate = sundrel.rate_opt_dc(h, s, types.SimpleNamespace(x=v_config))
        assert d_rate > 0
        assert sundrel.fn_dc_objective(h, s, v_config) == -d_rate
        assert d_rate == sundrel.rates.rate_ga(h, s, v_opt_ga)

    def test_an_insane_configuration_achieves_zero(self, sundrel):
        h, s, _ = configuration(5, 2)
        v_config = np.array([0.02, 0.02, 3.0, 3.0, 0.0])
        assert sundrel.fn_dc_objective(h, s, v_config) < 0
        result = sundrel.rate_opt_dc(h, s, types.SimpleNamespace(x=v_config))
        assert type(result) is int and result == 0


class TestRateOptDc:
    def test_call_form(self, sundrel, monkeypatch):
        calls, returned = [], object()

        def rate_dc(*args, **kwargs):
            calls.append((args, kwargs))
            return returned

        monkeypatch.setattr(sundrel, "rates", types.SimpleNamespace(rate_dc=rate_dc))
        v_channel, s = [1.0, 1.0, 1.0], object()  # any object with a length
        v_config = RecordingVector([1.0, 2.0, 3.0, 4.0, 0.5])
        assert sundrel.rate_opt_dc(v_channel, s, types.SimpleNamespace(x=v_config)) is returned
        ((args, kwargs),) = calls
        assert args == ()
        assert list(kwargs) == ["v_channel", "nda_interf", "v_dc_bits", "v_ga_bits", "d_lambda"]
        assert kwargs["v_channel"] is v_channel and kwargs["nda_interf"] is s
        assert list(kwargs["v_dc_bits"]) == [1.0, 2.0] and list(kwargs["v_ga_bits"]) == [3.0, 4.0]
        assert kwargs["d_lambda"] == 0.5
        assert v_config.keys == [slice(0, 2), slice(2, -1), -1]

    def test_errors(self, sundrel):
        # The length is taken before the result is read.
        with pytest.raises(TypeError, match="has no len"):
            sundrel.rate_opt_dc(1.0, None, object())
        with pytest.raises(AttributeError):
            sundrel.rate_opt_dc(np.ones(2), None, object())


# Deleting a module global: NameError where it is used, inside the function
# or inner function that uses it (the last traceback entry).
MISSING_GLOBALS = [
    ("opt_ga", "optimize", "velmora.sundrel.opt_ga"),
    ("opt_ga", "np", "velmora.sundrel.opt_ga"),
    ("opt_ga", "rates", "velmora.sundrel.opt_ga.lambda"),
    ("opt_dc", "opt_ga", "velmora.sundrel.opt_dc"),
    ("opt_dc", "fn_dc_objective", "velmora.sundrel.opt_dc.lambda3"),
    ("opt_dc", "orlisk", "velmora.sundrel.opt_dc.lambda4"),
    ("opt_dc", "rate_opt_dc", "velmora.sundrel.opt_dc"),
    ("rate_opt_ga", "rates", "velmora.sundrel.rate_opt_ga"),
    ("rate_opt_dc", "rates", "velmora.sundrel.rate_opt_dc"),
    ("fn_dc_objective", "np", "velmora.sundrel.fn_dc_objective"),
]


def call_with_missing(sundrel, monkeypatch, function, name):
    """Calls `function` of `sundrel` (a minimiser that evaluates every inner
    function once at its start) with the global `name` deleted."""
    h, s, _ = configuration(3, 1)
    if name != "optimize":
        monkeypatch.setattr(sundrel, "optimize", Minimize(evaluate=True))
    monkeypatch.delattr(sundrel, name)
    args = {
        "opt_ga": (h, s, 1.0),
        "opt_dc": (h, s, 1.0),
        "rate_opt_ga": (h, s, types.SimpleNamespace(x=[1.0])),
        "rate_opt_dc": (h, s, types.SimpleNamespace(x=np.array([1.0, 1.0, 0.0]))),
        "fn_dc_objective": (h, s, np.array([1.0, 1.0, 0.0])),
    }[function]
    with pytest.raises(NameError) as error:
        getattr(sundrel, function)(*args)
    return error.value


@pytest.mark.parametrize("function, name, innermost", MISSING_GLOBALS)
def test_deleted_global_is_a_name_error_where_used(sundrel, monkeypatch, function, name, innermost):
    error = call_with_missing(sundrel, monkeypatch, function, name)
    assert str(error) == "name '%s' is not defined" % name


@pytest.mark.parametrize("function, name, innermost", MISSING_GLOBALS)
def test_deleted_global_traceback_entries(monkeypatch, function, name, innermost):
    import traceback

    error = call_with_missing(velmora.sundrel, monkeypatch, function, name)
    names = [f.name for f in traceback.extract_tb(error.__traceback__) if f.filename == "velmora/sundrel"]
    assert names[0] == "velmora.sundrel." + function and names[-1] == innermost


@pytest.mark.parametrize(
    "function, args",
    [
        ("opt_ga", (3,)),
        ("opt_dc", (3,)),
        ("fn_dc_objective", (np.array([1.0, 0.5, 1.0, 1.5, 0.25]),)),
        ("fn_dc_objective", (np.array([1.0, 0.5, np.nan, 1.5, 0.25]),)),
    ],
)
def test_numpy_use_is_the_references(monkeypatch, function, args):
    """Every numpy attribute looked up and every numpy call, in order, with
    the argument types, while a minimiser evaluates each inner function once."""
    h, s, _ = configuration(5, 2)
    logs = []
    for module in IMPLEMENTATIONS.values():
        log = []
        monkeypatch.setattr(module, "np", NumpyRecorder(log))
        monkeypatch.setattr(module, "optimize", Minimize(evaluate=True))
        getattr(module, function)(h, s, *args)
        logs.append(log)
    assert logs[0] == logs[1] and logs[0]


class TestModule:
    def test_globals(self):
        public = {k for k in vars(velmora.sundrel) if not k.startswith("__")}
        assert public == {"optimize", "np", "rates", "orlisk", "opt_ga", "rate_opt_ga", "opt_dc", "rate_opt_dc",
                          "fn_dc_objective"}
        assert velmora.sundrel.optimize is optimize and velmora.sundrel.np is np
        assert velmora.sundrel.rates is velmora.rates and velmora.sundrel.orlisk is velmora.orlisk
        assert velmora.sundrel.__test__ == {}
        assert velmora.sundrel.__doc__ == "Optimize rates over a sum-bits constraint"

    def test_imports_run_in_order(self):
        """Blocking each import in turn fails the load at a later statement."""
        script = """if True:
            import sys, traceback
            import scipy.optimize, velmora.rates, velmora.orlisk
            lines = []
            for blocked in ["scipy.optimize", "numpy", "velmora.rates", "velmora.orlisk"]:
                parent, _, child = blocked.rpartition(".")
                saved = sys.modules[blocked]
                sys.modules[blocked] = None
                if parent:
                    delattr(sys.modules[parent], child)
                try:
                    import velmora.sundrel
                except ImportError as error:
                    (entry,) = [f for f in traceback.extract_tb(error.__traceback__)
                                if f.filename == "velmora/sundrel"]
                    assert entry.name == "init velmora.sundrel", entry.name
                    lines.append(entry.lineno)
                finally:
                    sys.modules[blocked] = saved
                    if parent:
                        setattr(sys.modules[parent], child, saved)
            import velmora.sundrel
            print(lines)
        """
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
        lines = eval(out.stdout)
        assert lines == sorted(lines) and len(set(lines)) == 4
