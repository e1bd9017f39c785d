"""The entropy-condition violations orlisk_cts, the verdict orlisk and the
distributed-compression rate rate_dc that asks it."""
import sys
import types

import numpy as np
import pytest

from testkit.differential import compare
from testkit.instances import TWO_RECEIVERS, configuration
from testkit.observe import entries
from testkit.registry import EXTENSION, REFERENCE
from testkit.same import assert_as_the_reference, assert_same, assert_same_outcome, outcome
from testkit.standins import assert_numpy_use_is_the_references

H, S = TWO_RECEIVERS
# h = (1, 1), Sigma = 0, pre-compression rate 1: d = (0, 2), K = [[2, 1], [1, 4]],
# D = (0, 4, 2, 7), and the helper's condition needs 1 - log2(8/7) bits.
NEEDED = 1 - np.log2(8 / 7)


class TestViolations:
    @pytest.mark.parametrize(
        "v_dc_bits, d_lambda, amount",
        [
            ([0.5], 0, NEEDED - 0.5),
            ([1], 0, NEEDED - 1),
            ([0.5], 0.5, NEEDED - 1),
            (np.array([[0.5]]), np.float64(-1), NEEDED + 0.5),
        ],
    )
    def test_one_helper(self, impl, v_dc_bits, d_lambda, amount):
        v_badness = impl.orlisk.orlisk_cts(H, S, v_dc_bits, [1], d_lambda)
        assert v_badness.dtype == np.complex64
        np.testing.assert_allclose(v_badness, [0, amount, 0, 0], rtol=1e-6)

    @pytest.mark.parametrize(
        "v_dc_bits, v_ga_bits",
        [([1], [0.01]), ([1], [np.nan]), ([1], [0]), ([1], [-1]), ([np.nan], [0.005]), ([0], [0])],
    )
    def test_a_helper_that_rate_ga_leaves_out_takes_no_part(self, impl, v_dc_bits, v_ga_bits):
        assert_same(impl.orlisk.orlisk_cts(H, S, v_dc_bits, v_ga_bits, 0), np.zeros(2, np.complex64))

    @pytest.mark.parametrize(
        "v_dc_bits, amount",
        [([0.01], NEEDED - 0.01), ([0.005], NEEDED - 0.005), ([0], NEEDED), ([-1], NEEDED + 1),
         ([np.nan], np.nan)],
    )
    def test_a_helper_that_sends_next_to_nothing_is_checked(self, impl, v_dc_bits, amount):
        # rate_ga counts the 1-bit description, so the condition of the
        # helper is checked however few bits it sends of it.
        v_badness = impl.orlisk.orlisk_cts(H, S, v_dc_bits, [1], 0)
        assert v_badness.dtype == np.complex64
        np.testing.assert_allclose(v_badness, [0, amount, 0, 0], rtol=1e-6)
        assert not impl.orlisk.orlisk(H, S, v_dc_bits, [1], 0) or np.isnan(amount)

    @pytest.mark.parametrize("left_out", [None, 0, 2])
    def test_each_amount_is_the_conditional_information_less_the_bits(self, impl, left_out):
        # C(S) = log2(det K / det K[S^c]) - sum of log2 d_k over S: the
        # information about Y_S in U_S beyond U of every other receiver.
        rng = np.random.default_rng(7)
        h, sigma, _ = configuration(rng, 3)
        v_ga_bits, v_dc_bits = rng.uniform(0.5, 3, 3), rng.uniform(0, 2, 3)
        d_lambda = 0.25
        if left_out is not None:
            v_ga_bits[left_out] = np.nan
        v_badness = impl.orlisk.orlisk_cts(h, sigma, list(v_dc_bits), v_ga_bits, d_lambda)

        using = [0] + [k + 1 for k in range(3) if k != left_out]
        n = len(using)
        assert v_badness.shape == (2**n,)
        h_u, sigma_u = h[using], sigma[np.ix_(using, using)]
        rates_u = np.append(np.inf, v_ga_bits)[using]
        power_u = np.abs(h_u) ** 2 + sigma_u.diagonal().real + 1
        distortion = power_u / (2**rates_u - 1)
        k = np.outer(h_u, h_u.conj()) + sigma_u + np.eye(n) + np.diag(distortion)
        expected = np.zeros(2**n)
        for n_set in range(1, 2 ** (n - 1)):
            members = [i for i in range(n) if n_set >> (n - 1 - i) & 1]
            rest = [i for i in range(n) if i not in members]
            needed = np.log2(np.linalg.det(k).real / np.linalg.det(k[np.ix_(rest, rest)]).real)
            needed -= np.log2(distortion[members]).sum()
            sent = np.append(np.inf, v_dc_bits)[using][members].sum()
            expected[n_set] = needed - sent - d_lambda
        np.testing.assert_allclose(v_badness.real, expected, rtol=1e-4, atol=1e-4)
        assert not v_badness.imag.any()


class TestVerdict:
    @pytest.mark.parametrize(
        "v_dc_bits, v_ga_bits, d_lambda, sane",
        [
            ([0.5], [1], 0, False),
            ([1], [1], 0, True),
            ([0.5], [1], 0.5, True),
            # No helper in use: the amounts are [0, 0].
            ([1], [0.005], 0, True),
            ([1], [np.nan], 0, True),
            # A helper that sends 0.01 bits of a 1-bit description.
            ([0.01], [1], 0, False),
            ([0.01], [1], 0.8, True),
            # A NaN amount is a condition that could not be evaluated.
            ([np.nan], [1], 0, False),
            ([np.nan], [1], np.inf, False),
            ([1], [1], np.nan, False),
            # ... unless the helper is not in use: the amounts are [0, 0].
            ([np.nan], [np.nan], 0, True),
        ],
    )
    def test_sane_when_no_amount_is_positive_or_nan(self, impl, v_dc_bits, v_ga_bits, d_lambda, sane):
        b_is_sane = impl.orlisk.orlisk(H, S, v_dc_bits, v_ga_bits, d_lambda)
        assert type(b_is_sane) is np.bool_ and b_is_sane == sane

    AMOUNTS = [
        ([0, -1, -2], True),
        # NaN never wins the comparison inside max; it is counted apart,
        # wherever it stands and in either part.
        ([0, np.nan, -1], False),
        ([0, -1, np.nan], False),
        ([np.nan, 0], False),
        ([0, complex(0, np.nan)], False),
        ([0, np.nan, 1], False),
        ([0, np.inf], False),
        ([0, -np.inf], True),
        ([0, 1e-3], False),
        # Complex amounts are ordered by real part, then imaginary part.
        ([0, 1j], False),
        ([-0.0, -1j, -1 + 5j], True),
        # Below the single-precision range a positive amount was stored as 0.
        ([0, 1e-46], True),
    ]

    @pytest.mark.parametrize("amounts, sane", AMOUNTS)
    def test_largest_amount_against_0(self, impl, restore_globals, amounts, sane):
        impl.orlisk.orlisk_cts = lambda *args: np.array(amounts, dtype=np.complex64)
        b_is_sane = impl.orlisk.orlisk(H, S, [1], [1], 0)
        assert type(b_is_sane) is np.bool_ and b_is_sane == sane

    @pytest.mark.parametrize("errstate", [{}, {"all": "raise"}])
    @pytest.mark.parametrize("amounts", [a for a, _ in AMOUNTS] + [np.arange(64.0) - 63])
    def test_the_verdict_takes_the_same_bits_on_both_paths(self, restore_globals, amounts, errstate):
        EXTENSION.orlisk.orlisk_cts = lambda *args: np.array(amounts, dtype=np.complex64)
        compare("orlisk", H, S, [1], [1], 0, **errstate)


class TestDistributedCompressionRate:
    def test_an_accepted_configuration_gets_the_ga_rate_less_lambda(self, impl):
        assert impl.rates.rate_dc(H, S, [1], [1], 0.5) == pytest.approx(np.log2(7 / 3) - 0.5)
        assert_same(impl.rates.rate_dc(H, S, [1], [1], 0), impl.rates.rate_ga(H, S, [1]))
        # A negative hull parameter needs more post-compression bits to pass.
        assert impl.rates.rate_dc(H, S, [3], [1], -1) == pytest.approx(np.log2(7 / 3) + 1)

    def test_a_rejected_configuration_gets_0_without_asking_rate_ga(self, impl, restore_globals):
        def rate_ga(*args):
            raise AssertionError("rate_ga called")

        impl.rates.rate_ga = rate_ga
        h, sigma = np.ones(3), np.zeros((3, 3))
        result = impl.rates.rate_dc(h, sigma, [0.5, 1], [1, np.nan], 0.25)
        assert type(result) is int and result == 0

    @pytest.mark.parametrize("v_dc_bits", [[2, 0], [2, 0.01], [2, -0.5]])
    def test_a_description_that_is_not_sent_is_not_counted(self, impl, v_dc_bits):
        # Helper 2's 2-bit description would raise the rate above the GA
        # optimum for a 2-bit budget (1.3785 bits, all to helper 1); sent at
        # (next to) nothing, it fails its condition and the rate is 0.
        h, sigma = np.array([1.0, 1.0, 0.5]), np.zeros((3, 3))
        assert impl.rates.rate_ga(h, sigma, [2, 2]) > 1.47
        result = impl.rates.rate_dc(h, sigma, v_dc_bits, [2, 2], 0)
        assert type(result) is int and result == 0
        # With the description left out of rate_ga too, helper 1 alone passes.
        assert impl.rates.rate_dc(h, sigma, [2, 0], [2, 0], 0) == pytest.approx(1.3785, abs=1e-4)

    # Amounts that are NaN: a NaN post-compression rate, and a covariance
    # whose every determinant is 0 (no signal, Sigma = -I: 0/0).
    NAN_AMOUNTS = [(H, S, [np.nan], [1], 0), (np.zeros(2), -np.eye(2), [1.0], [1.0], 0)]

    @pytest.mark.parametrize("configuration", NAN_AMOUNTS, ids=["nan-bits", "singular"])
    def test_a_configuration_with_nan_amounts_gets_the_integer_0(self, impl, configuration):
        with np.errstate(all="ignore"):
            assert np.isnan(impl.orlisk.orlisk_cts(*configuration)).any()
            assert not impl.orlisk.orlisk(*configuration)
            result = impl.rates.rate_dc(*configuration)
        assert type(result) is int and result == 0

    @pytest.mark.parametrize("configuration", NAN_AMOUNTS, ids=["nan-bits", "singular"])
    def test_nan_amounts_take_the_same_bits_on_both_paths(self, configuration):
        for name in ("orlisk_cts", "orlisk", "rate_dc"):
            compare(name, *configuration)
            compare(name, *configuration, all="ignore")

    def test_a_ga_rate_of_0_gives_minus_lambda(self, impl):
        # The NaN leaves the helper out of the check and makes rate_ga return 0.
        result = impl.rates.rate_dc(H, S, [1], [np.nan], 0.5)
        assert type(result) is float and result == -0.5

    @pytest.mark.parametrize(
        "verdict, expected",
        [(True, 4.5), (None, 0), (np.False_, 0), ([0], 4.5), ([], 0), (np.array([1.0]), 4.5)],
    )
    def test_the_verdicts_truth_value_decides(self, impl, restore_globals, verdict, expected):
        asked = []

        def orlisk(*args, **kwargs):
            asked.append((args, kwargs))
            return verdict

        impl.rates.dc = types.SimpleNamespace(orlisk=orlisk)
        impl.rates.rate_ga = lambda *args: 5
        v_dc_bits, v_ga_bits = [1], [2]
        assert impl.rates.rate_dc(H, S, v_dc_bits, v_ga_bits, 0.5) == expected
        ((args, kwargs),) = asked
        assert kwargs == {} and all(a is b for a, b in zip(args, (H, S, v_dc_bits, v_ga_bits, 0.5)))

    def test_a_verdict_without_a_truth_value_raises(self, impl, restore_globals):
        impl.rates.dc = types.SimpleNamespace(orlisk=lambda *args: np.array([True, False]))
        with pytest.raises(ValueError, match="truth value"):
            impl.rates.rate_dc(H, S, [1], [1], 0)


class TestNameResolution:
    def test_each_module_has_its_own_threshold(self, impl, restore_globals):
        h, sigma = np.ones(3), np.zeros((3, 3))
        ga_rate = impl.rates.rate_ga(h, sigma, [1, 2])
        impl.orlisk.D_MIN_USEFUL_BITRATE = 1
        assert impl.orlisk.orlisk_cts(h, sigma, [2, 2], [1, 2], 0).shape == (4,)
        assert impl.rates.rate_ga(h, sigma, [1, 2]) == ga_rate
        impl.orlisk.D_MIN_USEFUL_BITRATE = 0.01
        impl.rates.D_MIN_USEFUL_BITRATE = 1
        assert impl.orlisk.orlisk_cts(h, sigma, [2, 2], [1, 2], 0).shape == (8,)
        assert impl.rates.rate_ga(h, sigma, [1, 2]) != ga_rate

    def test_an_unusable_threshold_makes_the_verdict_fail(self, impl, restore_globals):
        impl.orlisk.D_MIN_USEFUL_BITRATE = float("inf")
        result = impl.orlisk.orlisk_cts(H, S, [1], [1], 0)
        assert type(result) is int and result == 0
        for call in (impl.orlisk.orlisk, impl.rates.rate_dc):
            with pytest.raises(TypeError, match="'int' object is not iterable"):
                call(H, S, [1], [1], 0)

    def test_det_minors_and_num2bv_are_looked_up_at_each_call(self, impl, restore_globals):
        calls = []
        det_minors, num2bv = impl.orlisk.det_minors, impl.orlisk.num2bv

        def det_minors_spy(nda_m):
            calls.append(("det_minors", nda_m.shape))
            return det_minors(nda_m)

        def num2bv_spy(num, n_len):
            calls.append((type(num), num, int(n_len)))
            return num2bv(num, n_len)

        impl.orlisk.det_minors, impl.orlisk.num2bv = det_minors_spy, num2bv_spy
        impl.orlisk.orlisk_cts(np.ones(3), np.zeros((3, 3)), [1, 1], [1, 1], 0)
        assert calls == [("det_minors", (3, 3))] + [(int, m, 3) for m in range(1, 8)] + [
            (int, m, 3) for m in (1, 2, 3)]

    @pytest.mark.parametrize("name", ["dc", "rate_ga"])
    def test_rebound_callees_are_called(self, impl, restore_globals, name):
        replacement = {
            "dc": types.SimpleNamespace(orlisk=lambda *args: True),
            "rate_ga": lambda *args: 7,
        }[name]
        setattr(impl.rates, name, replacement)
        # Rejected by the real verdict, accepted by the stand-in.
        expected = {"dc": impl.rates.rate_ga(H, S, [1]) - 0.25, "rate_ga": 7 - 0.25}[name]
        assert impl.rates.rate_dc(H, S, [0.5] if name == "dc" else [1], [1], 0.25) == expected

    @pytest.mark.parametrize("name", ["dc", "rate_ga"])
    def test_a_deleted_callee_is_a_name_error(self, impl, restore_globals, name):
        delattr(impl.rates, name)
        with pytest.raises(NameError) as error:
            impl.rates.rate_dc(H, S, [1], [1], 0)
        assert str(error.value) == f"name '{name}' is not defined"


def random_dc_configuration(rng, n_helpers):
    h, sigma, _ = configuration(rng, n_helpers, complex_data=rng.uniform() < 0.5)
    sigma = sigma * rng.uniform(0, 1)
    v_ga_bits = rng.uniform(0, 3, n_helpers)
    # Post-compression rates around the pre-compression ones: some sane, some not.
    v_dc_bits = v_ga_bits * rng.uniform(0.5, 1.5, n_helpers)
    for rates in (v_ga_bits, v_dc_bits):
        for k in range(n_helpers):
            if rng.uniform() < 0.15:
                rates[k] = rng.choice([0.01, 0.005, 0.0, -1.0, np.nan])
    form = rng.integers(3)
    if form == 0:
        v_dc_bits, v_ga_bits = list(v_dc_bits), list(v_ga_bits)
    elif form == 1:
        v_dc_bits, v_ga_bits = v_dc_bits[:, None], v_ga_bits[:, None]
    d_lambda = [0, float(rng.uniform(-0.2, 0.6)), np.float64(rng.uniform(0, 0.3))][rng.integers(3)]
    return h, sigma, v_dc_bits, v_ga_bits, d_lambda


class TestEntropyAgainstReference:
    @pytest.mark.parametrize("n_helpers", [1, 2, 3, 4])
    def test_random_configurations(self, n_helpers):
        rng = np.random.default_rng(n_helpers)
        rate_types = set()
        for _ in range(40):
            instance = random_dc_configuration(rng, n_helpers)
            for module, name in [("orlisk", "orlisk_cts"), ("orlisk", "orlisk"), ("rates", "rate_dc")]:
                with np.errstate(all="ignore"):
                    actual = outcome(getattr(getattr(EXTENSION, module), name), *instance)
                    expected = outcome(getattr(getattr(REFERENCE, module), name), *instance)
                assert_same_outcome(actual, expected)
            rate_types.add(type(actual[0][1]))
        # Both the accepted and the rejected path were taken.
        assert {int, np.float64} <= rate_types

    @pytest.mark.parametrize("errstate", [{"invalid": "raise"}, {"invalid": "warn"}])
    @pytest.mark.parametrize(
        "module, name, path",
        [("orlisk", "orlisk_cts", ["velmora.orlisk.orlisk_cts"]),
         ("rates", "rate_dc", ["velmora.rates.rate_dc", "velmora.orlisk.orlisk", "velmora.orlisk.orlisk_cts"])],
    )
    def test_numpy_floating_point_errors_pass_through(self, errstate, module, name, path):
        # No signal and Sigma = -I: every determinant is 0 and 0/0 is invalid.
        configuration = (np.zeros(2), -np.eye(2), [1.0], [1.0], 0)
        assert_as_the_reference(name, *configuration, **errstate)
        if "raise" in errstate.values():
            with np.errstate(**errstate), pytest.raises(FloatingPointError) as error:
                getattr(getattr(EXTENSION, module), name)(*configuration)
            assert [e[2] for e in entries(error.value)] == path

    @pytest.mark.parametrize(
        "call",
        [
            lambda m: m.orlisk.orlisk_cts(H, S, [0.5], [1], 0),
            lambda m: m.orlisk.orlisk_cts(np.ones(4), np.eye(4), [1, 2, 0.5], [2, np.nan, 1], 0.1),
            lambda m: m.orlisk.orlisk(H, S, [0.5], [1], 0),
            lambda m: m.rates.rate_dc(H, S, [1], [1], 0.5),
            lambda m: m.rates.rate_dc(H, S, [0.5], [1], 0),
        ],
    )
    def test_numpy_is_used_as_the_reference_uses_it(self, call):
        assert_numpy_use_is_the_references(call)


class TestCallChain:
    def test_profiler_events_nest_in_call_order(self):
        names = {"rate_dc", "orlisk", "orlisk_cts", "det_minors", "num2bv", "rate_ga"}
        recorded = {}
        for implementation in (EXTENSION, REFERENCE):
            events = []

            def profile(frame, event, arg):
                if event in ("call", "return") and frame.f_code.co_name in names:
                    events.append((event, frame.f_code.co_name, arg))

            h, sigma = np.ones(3), np.zeros((3, 3))
            sys.setprofile(profile)
            try:
                result = implementation.rates.rate_dc(h, sigma, [1, 1], [1, 1], 0.5)
            finally:
                sys.setprofile(None)
            recorded[implementation.name] = (result, events)
        (result, events), (_, expected) = recorded["velmora"], recorded["reference"]
        assert [e[:2] for e in events] == [e[:2] for e in expected]
        assert events[0][:2] == ("call", "rate_dc") and events[-1] == ("return", "rate_dc", result)
        assert ("call", "rate_ga") in [e[:2] for e in events]
        for event, expected_event in zip(events, expected):
            assert_same(event[2], expected_event[2])

    @pytest.mark.parametrize(
        "module, name, path",
        [
            (EXTENSION.orlisk, "np", ["velmora.rates.rate_dc", "velmora.orlisk.orlisk",
                                      "velmora.orlisk.orlisk_cts"]),
            (EXTENSION.orlisk, "num2bv", ["velmora.rates.rate_dc", "velmora.orlisk.orlisk",
                                          "velmora.orlisk.orlisk_cts", "velmora.orlisk.det_minors"]),
            (EXTENSION.rates, "np", ["velmora.rates.rate_dc", "velmora.rates.rate_ga"]),
        ],
    )
    def test_traceback_entries_stand_in_call_order(self, restore_globals, module, name, path):
        delattr(module, name)
        with pytest.raises(NameError, match=f"^name '{name}' is not defined$") as error:
            EXTENSION.rates.rate_dc(H, S, [1], [1], 0)
        assert [e[2] for e in entries(error.value)] == path
        assert [e[0] for e in entries(error.value)] == [p.rsplit(".", 1)[0].replace(".", "/") for p in path]
