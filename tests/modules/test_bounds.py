"""The upper bound rate_ub and the broadcast rate rate_bc."""
import numpy as np
import pytest

from testkit.instances import configuration
from testkit.observe import entries
from testkit.registry import EXTENSION, REFERENCE
from testkit.same import assert_as_the_reference, assert_same
from testkit.standins import assert_numpy_use_is_the_references

LOG2_3, LOG2_5 = np.log2(3), np.log2(5)
ZERO2 = np.zeros((2, 2))


class TestUpperBound:
    @pytest.mark.parametrize(
        "h, sigma, d_bits, expected",
        [
            # The pooled rate is log2 3 and the base station alone reaches 1 bit.
            ((1, 1), ZERO2, 0.3, 1.3),
            ((1, 1), ZERO2, 1, LOG2_3),
            ((1, 1), np.diag([1.0, 0.0]), 0.5, 0.5 + np.log2(1.5)),
            # No helper bits: the base station's own rate.
            ((1, 1), ZERO2, 0, 1.0),
            ((1, 1), ZERO2, -0.5, 0.5),
            # A single receiver: the pooled rate equals its own rate.
            ((1.5,), np.array([[0.5]]), 1, np.log2(1 + 2.25 / 1.5)),
        ],
    )
    def test_smaller_of_pooled_rate_and_base_plus_bits(self, impl, h, sigma, d_bits, expected):
        result = impl.rates.rate_ub(np.array(h, dtype=float), sigma, d_bits)
        assert type(result) is np.float64
        assert result == pytest.approx(expected, rel=1e-12)

    @pytest.mark.parametrize("d_bits", [2, 1.5, np.float32(1.5), np.int64(2)])
    def test_a_clamped_base_rate_leaves_the_budget_itself(self, impl, d_bits):
        # h_0 = 0: the base rate is exactly 0.0 and becomes the integer 0, so
        # the cap is d_bits + 0, of d_bits' own type, below the pooled log2 5.
        result = impl.rates.rate_ub(np.array([0.0, 2.0]), ZERO2, d_bits)
        assert type(result) is type(d_bits) and result == d_bits

    def test_a_tie_keeps_the_pooled_rate_object(self, impl):
        # With a column h the cap is a one-element array and the pooled rate a
        # scalar, so the type tells which object was selected.
        h = np.array([[1.0], [1.0]])
        pooled = impl.rates.rate_ub(h, ZERO2, 10)
        tie = impl.rates.rate_ub(h, ZERO2, float(pooled - 1.0))
        below = impl.rates.rate_ub(h, ZERO2, float(pooled - 1.0) - 1e-9)
        assert type(tie) is np.float64 and tie == pooled
        assert type(below) is np.ndarray and below.shape == (1,)

    def test_a_nan_pooled_rate_is_returned(self, impl):
        # Re det(Sigma + I) < 0 < Re det(h h^H + Sigma + I); the base rate is NaN too and clamps to 0.
        with np.errstate(invalid="ignore"):
            result = impl.rates.rate_ub(np.array([2.0, 0.0]), np.diag([-2.0, 0.0]), 1)
        assert type(result) is np.float64 and np.isnan(result)

    def test_complex_data_enters_through_real_parts(self, impl):
        h = np.array([1j, 1.0])
        sigma = np.array([[0.5, 0.2j], [-0.2j, 0.0]])
        base = np.log2(1 + 1 / 1.5)
        assert impl.rates.rate_ub(h, sigma, 0.1) == pytest.approx(base + 0.1, rel=1e-12)

    def test_a_list_channel_has_no_shape(self, impl):
        with pytest.raises(AttributeError):
            impl.rates.rate_ub([1.0, 1.0], ZERO2, 1)


class TestBroadcast:
    @pytest.mark.parametrize(
        "h, sigma, d_bits, expected",
        [
            ((1, 2), ZERO2, 0.5, 1.0),
            ((1, 2), ZERO2, 3, LOG2_5),
            # The strongest receiver is the base station: its rate whatever the budget.
            ((2, 1), ZERO2, 0.1, LOG2_5),
            ((2, 1), ZERO2, 9, LOG2_5),
            # Equal magnitudes pick the lowest index, the base station.
            ((1, 1j), ZERO2, 9, 1.0),
            # The choice ignores interference.
            ((0.1, 1.5, 1), np.diag([0.0, 10.0, 0.0]), 5, np.log2(13.25 / 11)),
            ((1, 2), ZERO2, 0, 1.0),
            ((1, 2), ZERO2, -1, 1.0),
        ],
    )
    def test_larger_of_base_and_capped_strongest(self, impl, h, sigma, d_bits, expected):
        result = impl.rates.rate_bc(np.array(h), sigma, d_bits)
        assert type(result) is np.float64
        assert result == pytest.approx(expected, rel=1e-12)

    @pytest.mark.parametrize("d_bits", [1.5, 2, np.float32(1.25)])
    def test_the_budget_object_itself_is_returned(self, impl, d_bits):
        assert impl.rates.rate_bc(np.array([1.0, 2.0]), ZERO2, d_bits) is d_bits

    def test_a_budget_equal_to_the_strongest_rate_selects_that_rate(self, impl):
        d_bits = float(impl.rates.rate_bc(np.array([1.0, 2.0]), ZERO2, 10))
        result = impl.rates.rate_bc(np.array([1.0, 2.0]), ZERO2, d_bits)
        assert type(result) is np.float64 and result == d_bits

    @pytest.mark.parametrize("d_bits", [5, -1, 0.0])
    def test_no_signal_anywhere_gives_the_integer_0(self, impl, d_bits):
        result = impl.rates.rate_bc(np.zeros(3), np.zeros((3, 3)), d_bits)
        assert type(result) is int and result == 0

    def test_a_list_channel_serves(self, impl):
        assert impl.rates.rate_bc([1.0, 2.0], ZERO2, 3) == pytest.approx(LOG2_5, rel=1e-12)

    def test_a_column_channel_gives_one_element_arrays(self, impl):
        result = impl.rates.rate_bc(np.array([[1.0], [2.0]]), ZERO2, 3)
        assert type(result) is np.ndarray and result.shape == (1,)
        assert result[0] == pytest.approx(LOG2_5, rel=1e-12)

    def test_a_nested_list_interference_cannot_take_a_pair_index(self, impl):
        with pytest.raises(TypeError):
            impl.rates.rate_bc(np.array([1.0, 2.0]), [[0.0, 0.0], [0.0, 0.0]], 1)


def random_configuration(rng, n_receivers, complex_data, column):
    h, sigma, _ = configuration(rng, n_receivers - 1, complex_data)
    sigma = sigma * rng.uniform(0, 1)
    if rng.uniform() < 0.2:
        # Not positive semi-definite: NaN and infinite rates along the way.
        sigma = sigma - rng.uniform(0, 3) * np.eye(n_receivers)
    if rng.uniform() < 0.2:
        h[rng.integers(n_receivers)] = 0
    if column:
        h = h[:, None]
    return h, sigma


BUDGETS = [0, 3, -2, 0.0, 1.25, -0.5, np.float64(0.75), np.int64(2), np.float32(1.5)]


class TestBoundsAgainstReference:
    @pytest.mark.parametrize("name", ["rate_ub", "rate_bc"])
    @pytest.mark.parametrize("complex_data", [False, True])
    @pytest.mark.parametrize("column", [False, True])
    def test_random_configurations(self, name, complex_data, column):
        rng = np.random.default_rng([complex_data, column, len(name)])
        extension, reference = getattr(EXTENSION.rates, name), getattr(REFERENCE.rates, name)
        for _ in range(60):
            h, sigma = random_configuration(rng, int(rng.integers(1, 5)), complex_data, column)
            for d_bits in BUDGETS + [float(rng.uniform(-1, 4))]:
                with np.errstate(all="ignore"):
                    actual, expected = extension(h, sigma, d_bits), reference(h, sigma, d_bits)
                assert_same(actual, expected)
                assert (actual is d_bits) == (expected is d_bits)

    @pytest.mark.parametrize("name", ["rate_ub", "rate_bc"])
    @pytest.mark.parametrize(
        "h, sigma, errstate",
        [
            # Re(1 + Sigma[0, 0]) = 0 and, for rate_ub, Re det(Sigma + I) = 0.
            ((1.0, 1.0), np.diag([-1.0, 0.0]), {"divide": "raise"}),
            ((1.0, 1.0), np.diag([-1.0, 0.0]), {"divide": "warn"}),
            ((2.0, 0.0), np.diag([-2.0, 0.0]), {"invalid": "raise"}),
            ((2.0, 0.0), np.diag([-2.0, 0.0]), {"invalid": "warn"}),
        ],
    )
    def test_numpy_floating_point_errors_pass_through(self, name, h, sigma, errstate):
        assert_as_the_reference(name, np.array(h), sigma, 1, **errstate)
        if "raise" in errstate.values():
            with np.errstate(**errstate), pytest.raises(FloatingPointError) as error:
                getattr(EXTENSION.rates, name)(np.array(h), sigma, 1)
            assert [e[2] for e in entries(error.value)] == ["velmora.rates." + name]

    @pytest.mark.parametrize(
        "call",
        [
            lambda m: m.rates.rate_ub(np.array([1.0, 1.0]), ZERO2, 0.3),
            lambda m: m.rates.rate_ub(np.array([[1j], [1.0]]), ZERO2, 1),
            lambda m: m.rates.rate_bc(np.array([1.0, 2.0]), ZERO2, 1.5),
            lambda m: m.rates.rate_bc([1.0, 2.0], ZERO2, 3),
            lambda m: m.rates.rate_bc(np.array([[0.1], [1.5], [1]]), np.diag([0.0, 10.0, 0.0]), 5),
        ],
    )
    def test_numpy_is_used_as_the_reference_uses_it(self, call):
        assert_numpy_use_is_the_references(call)
