"""The Gaussian-approximation rate, against the numpy reference and on the
worked examples."""
import numpy as np
import pytest

import velmora.rates
from testkit.instances import configuration
from testkit.same import assert_same
from testkit.standins import assert_numpy_use_is_the_references

LOG2_7_3 = np.log2(7 / 3)


class TestWorkedExamples:
    @pytest.mark.parametrize(
        "n, v_bits, expected",
        [
            (2, [1.0], LOG2_7_3),
            (2, [0.01], 1.0),  # not in use: 0.01 is not above the threshold
            (2, [np.inf], np.log2(3)),  # no distortion: the pooled rate
            (2, np.array([[1.0]]), LOG2_7_3),  # a column of rates
            (2, [0.0], 1.0),
            (2, [-3.0], 1.0),
            (3, [2.0, 1.0], np.log2(44 / 15)),
            (3, [1.0, 0.005], LOG2_7_3),
        ],
    )
    def test_rates(self, impl, n, v_bits, expected):
        d_rate = impl.rates.rate_ga(np.ones(n), np.zeros((n, n)), v_bits)
        assert type(d_rate) is np.float64
        assert d_rate == pytest.approx(expected, rel=1e-14)

    @pytest.mark.parametrize(
        "v_channel, nda_interf, v_bits",
        [
            (np.ones(2), np.zeros((2, 2)), [1.0, np.nan]),
            (np.ones(5), np.zeros((2, 2)), [np.nan]),  # shapes do not matter then
            (None, None, np.array([np.nan])),
        ],
    )
    def test_nan_rate_gives_the_integer_zero(self, impl, v_channel, nda_interf, v_bits):
        result = impl.rates.rate_ga(v_channel, nda_interf, v_bits)
        assert type(result) is int and result == 0

    def test_only_the_base_station(self, impl):
        h, s = np.array([2.0 + 1.0j]), np.array([[0.5 + 0.25j]])
        expected = np.log2(np.real(abs(h[0]) ** 2 + s[0, 0] + 1) / np.real(s[0, 0] + 1))
        assert impl.rates.rate_ga(h, s, []) == pytest.approx(expected, rel=1e-14)

    def test_column_channel_matches_flat(self, impl):
        h = np.array([1.0, 0.5 + 0.5j, -0.3j])
        s = np.diag([0.2, 0.1, 0.3]).astype(complex)
        flat = impl.rates.rate_ga(h, s, [1.0, 2.0])
        assert impl.rates.rate_ga(h.reshape(3, 1), s, [1.0, 2.0]) == flat

    @pytest.mark.parametrize(
        "threshold, v_bits, kept",
        [(1, [1.0, 1.5], [False, True]), (0.5, [1.0, 1.5], [True, True])],
    )
    def test_threshold_is_read_at_each_call(self, impl, restore_globals, threshold, v_bits, kept):
        h, s = np.ones(3), np.zeros((3, 3))
        impl.rates.D_MIN_USEFUL_BITRATE = threshold
        expected = impl.rates.rate_ga(h, s, [b if k else 0.0 for b, k in zip(v_bits, kept)])
        assert impl.rates.rate_ga(h, s, v_bits) == expected

    @pytest.mark.parametrize("threshold", [float("inf"), float("nan")])
    def test_no_receiver_in_use_gives_the_integer_zero(self, impl, restore_globals, threshold):
        impl.rates.D_MIN_USEFUL_BITRATE = threshold
        result = impl.rates.rate_ga(np.ones(2), np.zeros((2, 2)), [1.0])
        assert type(result) is int and result == 0


class TestErrors:
    def test_negative_rate(self, impl):
        # A total noise that is not positive definite makes the ratio fall below 1.
        with pytest.raises(ValueError) as error:
            impl.rates.rate_ga(np.array([1.0]), np.array([[-3.0]]), [])
        assert error.value.args == ("rate_ga gives negative rate for arguments",)

    def test_complex_rate(self, impl, restore_globals):
        class ComplexLog2:
            def __getattr__(self, name):
                if name == "log2":
                    return lambda x: np.complex128(np.log2(x) + 1j)
                return getattr(np, name)

        impl.rates.np = ComplexLog2()
        with pytest.raises(ValueError) as error:
            impl.rates.rate_ga(np.ones(2), np.zeros((2, 2)), [1.0])
        assert error.value.args == ("rate_ga gives complex rate for arguments",)

    def test_nan_ratio_is_returned(self, impl):
        # det(total noise) = 0 and det(signal + noise) = 0: 0/0 is NaN, not an error.
        s = np.array([[-1.0]])
        with np.errstate(all="ignore"):
            result = impl.rates.rate_ga(np.array([0.0]), s, [])
        assert np.isnan(result)

    def test_numpy_warnings_follow_its_settings(self, impl):
        s = np.array([[-1.0]])
        with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
            impl.rates.rate_ga(np.array([0.0]), s, [])

    @pytest.mark.parametrize(
        "v_channel, nda_interf, v_bits, error",
        [
            (np.ones(2), np.zeros((2, 2)), [1.0, 1.0], IndexError),
            ([1.0, 1.0], np.zeros((2, 2)), [1.0], TypeError),
            (np.ones(2), [[0.0, 0.0], [0.0, 0.0]], [1.0], TypeError),
            (np.ones(3), np.zeros((3, 3)), np.ones((2, 2)), ValueError),  # ambiguous truth value
        ],
    )
    def test_numpy_errors_pass_through(self, impl, v_channel, nda_interf, v_bits, error):
        with pytest.raises(error):
            impl.rates.rate_ga(v_channel, nda_interf, v_bits)


def random_configuration(rng, n_helpers, complex_data):
    h, sigma, _ = configuration(rng, n_helpers, complex_data)
    v_bits = rng.exponential(1.5, size=n_helpers)
    v_bits[rng.random(n_helpers) < 0.2] = rng.choice([0.0, 0.01, 0.005, np.inf])
    return h, sigma, v_bits


@pytest.mark.parametrize("seed", range(40))
def test_matches_the_reference_bit_for_bit(seed):
    from testkit import reference

    rng = np.random.default_rng(seed)
    h, sigma, v_bits = random_configuration(rng, seed % 5, complex_data=seed % 2 == 1)
    forms = [v_bits, list(v_bits), v_bits.reshape(-1, 1)]
    channels = [h, h.reshape(-1, 1)]
    for v in forms:
        for channel in channels:
            assert_same(velmora.rates.rate_ga(channel, sigma, v), reference.rates.rate_ga(channel, sigma, v))


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.rates.rate_ga(np.ones(2), np.zeros((2, 2)), [1.0]),
        lambda m: m.rates.rate_ga(np.array([1.0, 0.5j, 2.0]), np.eye(3), [1.0, 0.005]),
        lambda m: m.rates.rate_ga(np.ones(2), np.zeros((2, 2)), [np.nan]),
        lambda m: m.rates.rate_ga(np.ones(3), np.zeros((3, 3)), np.array([[1.0], [2.0]])),
    ],
)
def test_makes_the_numpy_calls_of_the_reference(call):
    # Each callee looked up before its arguments are evaluated, as Python
    # does, and called with the reference's argument types and keywords.
    assert_numpy_use_is_the_references(call)
