"""Every call form a researcher writes, on the fast paths where they apply,
against the same modules with `np` bound to a stand-in for numpy (the
numpy code): the same value bytes (0.0 and -0.0, NaN payloads), type, dtype, shape,
warnings and errors."""
import numpy as np
import pytest

import velmora.orlisk
import velmora.rates
import velmora.sundrel
from testkit.differential import compare
from testkit.forms import ARRAY_FORMS, MATRIX_FORMS, NUMBER_FORMS, RATE_FORMS, ordinary_calls
from testkit.instances import configuration


@pytest.mark.parametrize("form", list(RATE_FORMS))
@pytest.mark.parametrize("n_helpers", [1, 3, 5])
def test_helper_rate_forms(form, n_helpers):
    for seed in range(4):
        rng = np.random.default_rng(seed)
        h, sigma, bits = configuration(rng, n_helpers, complex_data=seed % 2 == 0)
        rates = RATE_FORMS[form](bits, rng)
        compare(velmora.rates.rate_ga, h, sigma, rates)
        compare(velmora.orlisk.orlisk_cts, h, sigma, rates, bits, 0.1)
        compare(velmora.orlisk.orlisk_cts, h, sigma, bits * 0.8, rates, 0.1)
        compare(velmora.rates.rate_dc, h, sigma, rates, rates, 0.05)
        config = np.concatenate([bits * 0.8, np.ravel(np.asarray(rates, dtype=float)), [0.1]])
        compare(velmora.sundrel.fn_dc_objective, h, sigma, config)
        compare(velmora.sundrel.fn_dc_objective, h, sigma, config.astype(np.float32))


@pytest.mark.parametrize("form", list(ARRAY_FORMS))
@pytest.mark.parametrize("n_helpers", [1, 3, 5])
def test_channel_and_covariance_forms(form, n_helpers):
    for seed in range(4):
        rng = np.random.default_rng(seed)
        h, sigma, bits = configuration(rng, n_helpers)
        h, sigma = ARRAY_FORMS[form](h, sigma, rng)
        for name, args in ordinary_calls(h, sigma, bits).items():
            compare(name, *args)
        # With no helper bits both are the base station's own rate.
        compare(velmora.rates.rate_ub, h, sigma, 0.0)
        compare(velmora.rates.rate_bc, h, sigma, 0.0)
        compare(velmora.orlisk.det_minors, sigma + np.eye(h.shape[0]))


@pytest.mark.parametrize("dtype", [np.complex64, np.float32])
@pytest.mark.parametrize("n_helpers", range(9))
def test_single_precision_channels(dtype, n_helpers):
    # Their outer products are numpy's single-precision ones, at every order
    # the determinant kernels take.
    for seed in range(12):
        rng = np.random.default_rng(seed)
        h, sigma, bits = configuration(rng, n_helpers)
        h = (h if dtype == np.complex64 else h.real) * rng.uniform(0.1, 10)
        compare(velmora.rates.rate_ga, h.astype(dtype), sigma, bits)
        compare(velmora.orlisk.orlisk_cts, h.astype(dtype), sigma.real.copy(), bits * 0.8, bits, 0.1)


@pytest.mark.parametrize("form", list(NUMBER_FORMS))
def test_budget_and_hull_parameter_forms(form):
    number = NUMBER_FORMS[form]
    for seed in range(6):
        rng = np.random.default_rng(seed)
        h, sigma, bits = configuration(rng, 3, complex_data=seed % 2 == 0)
        for channel in (h, np.array([0.0, 1.0, 2.0, 2.0]), np.array([3.0, 1.0, 3.0, 0.0])):
            compare(velmora.rates.rate_ub, channel, sigma, number)
            compare(velmora.rates.rate_bc, channel, sigma, number)
        compare(velmora.orlisk.orlisk_cts, h, sigma, bits * 0.8, bits, number)
        compare(velmora.rates.rate_dc, h, sigma, bits * 0.5, bits, number)


@pytest.mark.parametrize("form", list(MATRIX_FORMS))
@pytest.mark.parametrize("order", [1, 2, 4, 6])
def test_determinant_table_forms(form, order):
    for seed in range(4):
        rng = np.random.default_rng(seed)
        h, sigma, _ = configuration(rng, order - 1)
        k = sigma + np.eye(order) + np.outer(h, h.conj())
        compare(velmora.orlisk.det_minors, MATRIX_FORMS[form](k, rng))
