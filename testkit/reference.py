"""Plain-Python reference for the three velmora extension modules.

Each of ``rates``, ``orlisk`` and ``sundrel`` below is a module object whose
functions are written in ordinary Python on top of numpy and scipy, making
the same numpy calls, with the same operands in the same order, as the
compiled modules.  The differential tests compare the extensions against
them value for value and type for type, and the benchmarks use them as the
interpreted peer, so the functions do nothing beyond what the compiled ones
do.

The modules are built from source text executed in a fresh module
namespace.  Their functions therefore resolve ``np``, ``dc``, ``rates``,
``orlisk``, ``D_MIN_USEFUL_BITRATE`` and their sibling functions in that
namespace at call time, exactly like the extensions: a test may rebind, for
instance, ``reference.rates.D_MIN_USEFUL_BITRATE`` or ``reference.rates.np``
and the next call sees the new object.
"""

import ast
import linecache
import types

import numpy
from scipy import optimize as _scipy_optimize


_ORLISK_SOURCE = '''
D_MIN_USEFUL_BITRATE = 0.01


def orlisk(v_channel, nda_interf, v_dc_bits, v_ga_bits, d_lambda):
    """ Check whether a distributed compression configuration violates entropy conditions
        (continuous version)
         Input:
             v_channel = Channel vector h (size N+1 x 1)
             nda_interf = Interference covariance matrix Sigma (size N+1 x N+1)
             v_dc_bits = Post-compression helper encoding rates. (size N x 1)
             v_ga_bits = Pre-compression Gaussian encoder rates. (size N x 1)
             d_lambda = Hull parameter
         Output:
             b_is_sane = True only if v_dc_bits is valid given all the other inputs
     """
    v_badness = orlisk_cts(v_channel, nda_interf, v_dc_bits, v_ga_bits, d_lambda)
    # Element 0 (the empty set) is always 0, so the maximum is never below 0.
    # NaN amounts never win the comparison inside max: they are counted apart,
    # and a condition that could not be evaluated is not kept.
    b_is_sane = (max(v_badness) <= 0) & (sum(np.isnan(v_badness)) == 0)
    return b_is_sane


def orlisk_cts(v_channel, nda_interf, v_dc_bits, v_ga_bits, d_lambda):
    """ Check whether a distributed compression configuration violates entropy conditions
        (continuous version)
         Input:
             v_channel = Channel vector h (size N+1 x 1)
             nda_interf = Interference covariance matrix Sigma (size N+1 x N+1)
             v_dc_bits = Post-compression helper encoding rates. (size N x 1)
             v_ga_bits = Pre-compression Gaussian encoder rates. (size N x 1)
             d_lambda = Hull parameter
         Output:
             v_badness = violation amounts
     """
    # The base station is never compressed: it gets rate +inf in both vectors.
    v_dc_bits_u = np.append(float("inf"), v_dc_bits)
    v_ga_bits_u = np.append(float("inf"), v_ga_bits)
    # A helper takes part exactly when rate_ga counts its description: when
    # its pre-compression rate is useful (NaN fails the comparison and drops
    # the helper). What it sends of it, however little, is then checked.
    bv_using = v_ga_bits_u > D_MIN_USEFUL_BITRATE
    n_using = sum(bv_using)
    if n_using == 0:
        return 0
    v_channel_u = v_channel[bv_using]
    nda_interf_u = nda_interf[bv_using][:, bv_using]
    v_dc_bits_u = v_dc_bits_u[bv_using]
    v_ga_bits_u = v_ga_bits_u[bv_using]
    nda_receiver_noise = nda_interf_u + np.identity(n_using)
    nda_receiver_signal = np.outer(v_channel_u, v_channel_u.conj())
    # Observation power of each receiver, then the Gaussian quantiser's
    # distortion at its pre-compression rate (0 for the base station).
    v_helper_distortion = np.real(np.diag(nda_receiver_signal + nda_receiver_noise))
    v_helper_distortion = np.divide(v_helper_distortion, np.power(2, v_ga_bits_u) - 1)
    nda_total_noise = nda_receiver_noise + np.diag(v_helper_distortion)
    v_s_n_dets = det_minors(nda_receiver_signal + nda_total_noise)
    v_badness = np.zeros(2 ** n_using, dtype=np.complex64)
    # Subsets of helpers only: the base station is the most significant bit,
    # so these are exactly the indices below 2^(n_using - 1).
    for n_set in range(1, 2 ** (n_using - 1)):
        n_set_c = (2 ** n_using - 1) - n_set
        bv_set = num2bv(n_set, n_using)
        d_entropy_include = sum(v_ga_bits_u[bv_set])
        d_entropy_exclude = 0
        n_in_set = sum(bv_set)
        # Total correlation of the members, one member at a time, from the
        # lowest set bit upwards: n_set_kliii holds the members taken so far,
        # and the lowest bit of what is left of n_set is the next member.
        n_set_kliii = n_set & -n_set
        for iii in range(1, n_in_set):
            n_set_iii = (n_set - n_set_kliii) & -(n_set - n_set_kliii)
            n_set_kleqiii = n_set_kliii + n_set_iii
            d_entropy_exclude = d_entropy_exclude + np.log2(
                v_s_n_dets[n_set_iii] * v_s_n_dets[n_set_kliii] / v_s_n_dets[n_set_kleqiii])
            n_set_kliii = n_set_kleqiii
        d_mi = np.log2(v_s_n_dets[n_set] * v_s_n_dets[n_set_c] / v_s_n_dets[-1])
        d_cond_ent = (d_entropy_include - d_entropy_exclude) - d_mi
        v_badness[n_set] = np.real(d_cond_ent) - (sum(v_dc_bits_u[bv_set]) + d_lambda)
    return v_badness


def det_minors(nda_m, /):
    """ Compute the determinants of all the symmetric minors of a square matrix.

        Input:
            nda_m = N x N complex square np.ndarray
        Output:
            v_dets = vector of length 2^N where v_dets[iii] equals:
                            det( nda_m( bv_iii, bv_iii ) ),
                    where bv_iii is a binary vector representation of iii.
    """
    n_dim = nda_m.shape[0]
    v_dets = np.zeros(2 ** n_dim, dtype=np.complex64)
    # Entry 0, the empty subset, stays 0.
    for iii in range(1, 2 ** n_dim):
        bv_iii = num2bv(iii, n_dim)
        v_dets[iii] = np.linalg.det(nda_m[bv_iii][:, bv_iii])
    return v_dets


def num2bv(num, n_len):
    """Convert a number to a binary vector of some length"""
    # Most significant bit first: element k is bit (n_len - 1 - k) of num.
    return [bool((2 ** ii & num) // 2 ** ii) for ii in range(n_len - 1, -1, -1)]


__test__ = {}
'''


_RATES_SOURCE = '''
D_MIN_USEFUL_BITRATE = 0.01


def rate_ub(v_channel, nda_interf, d_bits):
    """ Upper bound on rate for velmora with reception at base
        Input:
            v_channel = Channel vector h (size N+1 x 1)
            nda_interf = Interference covariance matrix Sigma (size N+1 x N+1)
            d_bits = Total amount of helper bits
        Output:
            d_rate = Rate (in bits)
    """
    n_recv = v_channel.shape[0]
    nda_receiver_noise = nda_interf + np.identity(n_recv)
    nda_receiver_signal = np.outer(v_channel, v_channel.conj())
    # Pooled rate: all receivers decoding jointly without loss.
    d_rate = np.log2(np.real(np.linalg.det(nda_receiver_signal + nda_receiver_noise))
                     / np.real(np.linalg.det(nda_receiver_noise)))
    # The base station alone, clamped at 0 (NaN and 0.0 become the integer 0).
    d_rate_0 = np.log2(np.real(1 + nda_interf[0, 0] + np.abs(v_channel[0]) ** 2)
                       / np.real(1 + nda_interf[0, 0]))
    d_rate_0 = d_rate_0 if d_rate_0 > 0 else 0
    # The base topped up by every helper bit caps the pooled rate; a tie or a
    # NaN keeps the pooled rate object.
    d_rate_capped = d_bits + d_rate_0
    d_rate = d_rate_capped if d_rate_capped < d_rate else d_rate
    return d_rate


def rate_bc(v_channel, nda_interf, d_bits):
    """ Rate for Broadcast velmora with reception at base
        Input:
            v_channel = Channel vector h (size N+1 x 1)
            nda_interf = Interference covariance matrix Sigma (size N+1 x N+1)
            d_bits = Total number of bits used by helpers
        Output:
            d_rate = Rate (in bits)
    """
    d_rate_0 = np.log2(np.real(1 + nda_interf[0, 0] + np.abs(v_channel[0]) ** 2)
                       / np.real(1 + nda_interf[0, 0]))
    d_rate_0 = d_rate_0 if d_rate_0 > 0 else 0
    # Strongest receiver by |h| alone, base station included; lowest index on
    # ties.
    idx_n = np.argmax(np.abs(v_channel))
    d_rate_n = np.log2(np.real(1 + nda_interf[idx_n, idx_n] + np.abs(v_channel[idx_n]) ** 2)
                       / np.real(1 + nda_interf[idx_n, idx_n]))
    d_rate_n = d_rate_n if d_rate_n > 0 else 0
    # max(d_rate_0, min(d_rate_n, d_bits)), returning the selected object.
    d_rate_bc = d_bits if d_bits < d_rate_n else d_rate_n
    d_rate_bc = d_rate_bc if d_rate_bc > d_rate_0 else d_rate_0
    return d_rate_bc


def rate_ga(v_channel, nda_interf, v_bits):
    """ Rate for Gaussian approximation to velmora with reception at base
        Input:
            v_channel = Channel vector h (size N+1 x 1)
            nda_interf = Interference covariance matrix Sigma (size N+1 x N+1)
            v_bits = Helper encoding rates. (size N x 1)
        Output:
            d_rate = Rate (in bits)
    """
    if sum(np.isnan(v_bits)) > 0:
        return 0
    # The base station's own observation is not compressed: rate +inf.
    v_bits_u = np.append(float("inf"), v_bits)
    v_using = v_bits_u > D_MIN_USEFUL_BITRATE
    n_using = sum(v_using)
    if n_using == 0:
        return 0
    v_channel_u = v_channel[v_using]
    nda_interf_u = nda_interf[v_using][:, v_using]
    v_bits_u = v_bits_u[v_using]
    nda_receiver_noise = nda_interf_u + np.identity(n_using)
    nda_receiver_signal = np.outer(v_channel_u, v_channel_u.conj())
    # Observation power P_i, then the quantiser distortion P_i / (2^b_i - 1).
    v_helper_distortion = np.real(np.diag(nda_receiver_signal + nda_receiver_noise))
    v_helper_distortion = np.divide(v_helper_distortion, np.power(2, v_bits_u) - 1)
    nda_total_noise = nda_receiver_noise + np.diag(v_helper_distortion)
    d_rate = np.log2(np.real(np.linalg.det(nda_receiver_signal + nda_total_noise))
                     / np.real(np.linalg.det(nda_total_noise)))
    if not np.isreal(d_rate):
        raise ValueError("rate_ga gives complex rate for arguments")
    elif d_rate < 0:
        raise ValueError("rate_ga gives negative rate for arguments")
    return d_rate


def rate_dc(v_channel, nda_interf, v_dc_bits, v_ga_bits, d_lambda):
    """ Rate for Distributed Compression velmora with reception at base
        Input:
            v_channel = Channel vector h (size N+1 x 1)
            nda_interf = Interference covariance matrix Sigma (size N+1 x N+1)
            v_dc_bits = Post-compression helper encoding rates. (size N x 1)
            v_ga_bits = Pre-compression Gaussian encoder rates. (size N x 1)
            d_lambda = Hull parameter
        Output:
            d_rate = Rate (in bits), 0 if configuration is not valid
    """
    b_is_valid = dc.orlisk(v_channel, nda_interf, v_dc_bits, v_ga_bits, d_lambda)
    if not b_is_valid:
        return 0
    return rate_ga(v_channel, nda_interf, v_ga_bits) - d_lambda


__test__ = {}
'''


_SUNDREL_SOURCE = '''
# Bits a pass's point may send beyond the budget and still keep to it: more
# than rounding leaves over, far less than scipy's point misses by when it
# gives up on the sum bound. (The extension holds it as a fixed constant, not
# as a module attribute.)
D_BUDGET_TOLERANCE = 1e-9


def opt_ga(v_channel, nda_interf, d_max_bits):
    """ Optimize rates.rate_ga for a given channel, interference, over a sum-bits constraint
    Input:
        v_channel = Channel vector h (size N+1 x 1)
        nda_interf = Interference covariance matrix Sigma (size N+1 x N+1)
        d_max_bits = Max total helper encoding rates.
    Output:
        opt_result = Optimization output (v_bits)
    """
    n_helpers = len(v_channel) - 1
    fn_objective = lambda v_bits: -rates.rate_ga(v_channel, nda_interf, v_bits)
    # Start from an equal split of the budget.
    v_intl_guess = 1 * np.ones(n_helpers) * d_max_bits / n_helpers
    nda_bounds = np.tile((0, None), (n_helpers, 1))
    fn_sum_constraint = lambda v_bits: d_max_bits - sum(v_bits)
    dict_constraints = {"type": "ineq", "fun": fn_sum_constraint}
    opt_result = optimize.minimize(fn_objective, v_intl_guess,
                                   bounds=nda_bounds, constraints=dict_constraints)
    return opt_result


def rate_opt_ga(v_channel, nda_interf, opt_result_ga):
    """Given an opt_ga optimization result, return the associated ga rate it achieves"""
    v_bits = opt_result_ga.x
    return rates.rate_ga(v_channel, nda_interf, v_bits)


def opt_dc(v_channel, nda_interf, d_max_bits):
    """ 
    Optimize rates.rate_dc for a given channel, interference, over a sum-bits constraint
        (barrier relaxation)
    Input:
        v_channel = Channel vector h (size N+1 x 1)
        nda_interf = Interference covariance matrix Sigma (size N+1 x N+1)
        d_max_bits = Max total helper encoding rates.
    Output:
        opt_result = Optimization output:
                     opt_result.x[0:N] = v_dc_bits
                     opt_result.x[N:-1] = v_ga_bits
                     opt_result.x[-1] = d_lambda
    """
    n_helpers = len(v_channel) - 1
    # The Gaussian-approximation optimum is the benchmark and the fallback.
    v_opt_ga = opt_ga(v_channel, nda_interf, d_max_bits).x
    d_opt_ga = rates.rate_ga(v_channel, nda_interf, v_opt_ga)
    v_intl_dc = np.ones(n_helpers) * d_max_bits / n_helpers
    v_intl_ga = v_intl_dc
    d_intl_lambda = 0
    v_best = np.append([v_intl_dc, v_intl_ga], np.array([d_intl_lambda]))
    nda_bounds = np.tile([0, d_max_bits], (n_helpers * 2 + 1, 1))
    # Only the post-compression rates count against the budget.
    fn_sum_bd = lambda v_config: d_max_bits - sum(v_config[0:n_helpers])
    constraint_sum = {"type": "ineq", "fun": fn_sum_bd}
    fn_objective = lambda v_config: fn_dc_objective(v_channel, nda_interf, v_config)
    # Margin on the entropy conditions, shrunk by 4 after every pass; the DC
    # bound reads it through the shared closure variable.
    d_brlx = -2
    while True:
        fn_dc_bd = lambda v_config: -max(
            orlisk.orlisk_cts(v_channel, nda_interf,
                              v_dc_bits=v_config[0:n_helpers],
                              v_ga_bits=v_config[n_helpers:-1],
                              d_lambda=v_config[-1])
            - d_brlx)
        constraint_dc = {"type": "ineq", "fun": fn_dc_bd}
        v_constraints = [constraint_sum, constraint_dc]
        opt_result = optimize.minimize(fn_objective, v_best,
                                       bounds=nda_bounds, constraints=v_constraints)
        b_is_worse = rate_opt_dc(v_channel, nda_interf, opt_result) < d_opt_ga
        # Reject a result with a NaN or over the budget always, and one below
        # the benchmark only once the margin is small; every side is evaluated
        # in full.
        if ((sum(np.isnan(opt_result.x)) > 0) | (fn_sum_bd(opt_result.x) < -D_BUDGET_TOLERANCE)
                | (b_is_worse & (d_brlx >= -0.05))):
            opt_result.x = np.append([v_intl_dc, v_intl_ga], np.array([d_intl_lambda]))
        else:
            v_intl_dc = opt_result.x[0:n_helpers]
            v_intl_ga = opt_result.x[n_helpers:-1]
            d_intl_lambda = opt_result.x[-1]
            v_best = np.append([v_intl_dc, v_intl_ga], np.array([d_intl_lambda]))
        d_brlx = d_brlx / 4
        if d_brlx > -0.02:
            break
    b_is_worse = rate_opt_dc(v_channel, nda_interf, opt_result) < d_opt_ga
    if ((sum(np.isnan(opt_result.x)) > 0) | (fn_sum_bd(opt_result.x) < -D_BUDGET_TOLERANCE)
            | b_is_worse):
        # Fall back to the Gaussian-approximation optimum as a configuration.
        opt_result.x = np.append([v_opt_ga, v_opt_ga], np.array([0]))
    return opt_result


def rate_opt_dc(v_channel, nda_interf, opt_result_dc):
    """Given an opt_dc optimization result, return the associated dc rate it achieves"""
    n_helpers = len(v_channel) - 1
    v_config = opt_result_dc.x
    return rates.rate_dc(v_channel=v_channel, nda_interf=nda_interf,
                         v_dc_bits=v_config[0:n_helpers],
                         v_ga_bits=v_config[n_helpers:-1],
                         d_lambda=v_config[-1])


def fn_dc_objective(v_channel, nda_interf, v_config):
    if sum(np.isnan(v_config)) > 0:
        return float("inf")
    n_helpers = v_channel.shape[0] - 1
    d_rate = rates.rate_ga(v_channel, nda_interf, v_bits=v_config[n_helpers:-1])
    d_dc_obj = -(d_rate - v_config[-1])
    return d_dc_obj


__test__ = {}
'''


def _build_module(short_name, doc, source, imports):
    """Create a module from ``source`` after binding ``imports`` in order.

    ``imports`` is a sequence of (global name, object) pairs; they take the
    place of the module's import statements, which come before everything
    else in each module.
    """
    module = types.ModuleType("reference." + short_name, doc)
    namespace = module.__dict__
    for name, value in imports:
        namespace[name] = value
    filename = "<reference velmora.%s>" % short_name
    # Keep the text where traceback printing finds it.
    lines = source.splitlines(True)
    linecache.cache[filename] = (len(source), None, lines, filename)
    exec(compile(source, filename, "exec"), namespace)
    # Newer interpreters strip the common indentation of docstrings when
    # compiling; the docstrings here must keep their text unchanged.
    for node in ast.parse(source).body:
        if isinstance(node, ast.FunctionDef):
            namespace[node.name].__doc__ = ast.get_docstring(node, clean=False)
    return module


orlisk = _build_module(
    "orlisk",
    "Check whether a distributed compression configuration violates entropy conditions",
    _ORLISK_SOURCE,
    [("np", numpy)],
)

rates = _build_module(
    "rates",
    "Rates for Velmora",
    _RATES_SOURCE,
    [("np", numpy), ("dc", orlisk)],
)

sundrel = _build_module(
    "sundrel",
    "Optimize rates over a sum-bits constraint",
    _SUNDREL_SOURCE,
    [("optimize", _scipy_optimize), ("np", numpy), ("rates", rates), ("orlisk", orlisk)],
)
