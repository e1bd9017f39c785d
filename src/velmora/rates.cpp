// velmora.rates: the rates, in bits, at which the base station decodes with
// the help of N compress-and-forward receivers.
#include "fastpath/rates_fast.h"
#include "frame/frame.h"

namespace velmora::rates {
namespace {

using frame::all_items;
using frame::equals;
using frame::greater;
using frame::infinity;
using frame::power;
using frame::raise;
using frame::truth;
using frame::Value;

void module_statements(Call& call);

frame::Module module({"rates", "velmora.rates", "Rates for Velmora", "velmora/rates",
                      VELMORA_SOURCE_PATH, "PyInit_rates"},
                     module_statements, frame::module_listing);

frame::Global np{module, "np"};
// The numpy attributes the bodies use, each declared once.
frame::GlobalAttribute np_isnan{np, "isnan"};
frame::GlobalAttribute np_append{np, "append"};
frame::GlobalAttribute np_identity{np, "identity"};
frame::GlobalAttribute np_outer{np, "outer"};
frame::GlobalAttribute np_real{np, "real"};
frame::GlobalAttribute np_diag{np, "diag"};
frame::GlobalAttribute np_divide{np, "divide"};
frame::GlobalAttribute np_power{np, "power"};
frame::GlobalAttribute np_linalg{np, "linalg"};
frame::GlobalAttribute np_linalg_det{np_linalg, "det"};
frame::GlobalAttribute np_log2{np, "log2"};
frame::GlobalAttribute np_isreal{np, "isreal"};
frame::GlobalAttribute np_abs{np, "abs"};
frame::GlobalAttribute np_argmax{np, "argmax"};
frame::Global dc{module, "dc"};
frame::Global D_MIN_USEFUL_BITRATE{module, "D_MIN_USEFUL_BITRATE"};
frame::Global rate_ga_global{module, "rate_ga"};

fastpath::RatesFastPaths fast{np, D_MIN_USEFUL_BITRATE};

frame::Builtin sum{module, "sum"};
frame::Builtin ValueError{module, "ValueError"};

// The rate of decoding from observations with signal covariance `signal` and
// noise covariance `noise`: log2(Re det(signal + noise) / Re det(noise)).
py::object log2_det_ratio(py::handle signal, py::handle noise) {
    Value log2 = np_log2();
    py::object det_total = np_real()(np_linalg_det()(signal + noise)),
               det_noise = np_real()(np_linalg_det()(noise));
    return log2(det_total / det_noise);
}

// Receiver k decoding alone: log2(Re(1 + Sigma[k, k] + |h_k|^2) / Re(1 + Sigma[k, k])).
// For a column h every value is a one-element array.
py::object single_receiver_rate(py::handle v_channel, py::handle nda_interf, py::handle k) {
    Value log2 = np_log2(), real = np_real();
    py::object noise_power = py::int_(1) + nda_interf[py::make_tuple(k, k)];
    py::object signal_power = power(np_abs()(v_channel[k]), py::int_(2));
    py::object c = real(noise_power + signal_power);
    py::object d = np_real()(py::int_(1) + nda_interf[py::make_tuple(k, k)]);
    return log2(c / d);
}

// A rate that is not positive (NaN included) counts as the integer 0.
py::object clamped(py::object rate) {
    if (rate > py::int_(0)) return rate;
    return py::int_(0);
}

// Upper bound: all receivers pooled, capped by what the base station hears
// alone plus every helper bit.

const Def rate_ub_def{__LINE__, "rate_ub(v_channel, nda_interf, d_bits)",
    "n_recv nda_receiver_noise nda_receiver_signal d_rate d_rate_0",
    " Upper bound on rate for velmora with reception at base\n"
    "        Input:\n"
    "            v_channel = Channel vector h (size N+1 x 1)\n"
    "            nda_interf = Interference covariance matrix Sigma (size N+1 x N+1)\n"
    "            d_bits = Total amount of helper bits\n"
    "        Output:\n"
    "            d_rate = Rate (in bits)\n"
    "    "};

py::object rate_ub(Call& call, Arg v_channel, Arg nda_interf, Arg d_bits) {
        if (auto rate = fast.rate_ub(v_channel, nda_interf, d_bits)) return *rate;
STEP    py::object n_recv = v_channel.attr("shape")[py::int_(0)];
STEP    py::object nda_receiver_noise = nda_interf + np_identity()(n_recv);
STEP    py::object nda_receiver_signal = np_outer()(v_channel, v_channel.attr("conj")());
STEP    py::object d_rate = log2_det_ratio(nda_receiver_signal, nda_receiver_noise);
STEP    py::object d_rate_0 = single_receiver_rate(v_channel, nda_interf, py::int_(0));
STEP    d_rate_0 = clamped(d_rate_0);
        // A tie or a NaN keeps the pooled rate.
STEP    py::object d_rate_capped = d_bits + d_rate_0;
        d_rate = d_rate_capped < d_rate ? d_rate_capped : d_rate;
STEP    return d_rate;
}

// Broadcast: the base station alone, or the receiver with the largest |h|
// alone with its rate limited by the helpers' bits.

const Def rate_bc_def{__LINE__, "rate_bc(v_channel, nda_interf, d_bits)",
    "d_rate_0 idx_n d_rate_n d_rate_bc",
    " Rate for Broadcast velmora with reception at base\n"
    "        Input:\n"
    "            v_channel = Channel vector h (size N+1 x 1)\n"
    "            nda_interf = Interference covariance matrix Sigma (size N+1 x N+1)\n"
    "            d_bits = Total number of bits used by helpers\n"
    "        Output:\n"
    "            d_rate = Rate (in bits)\n"
    "    "};

py::object rate_bc(Call& call, Arg v_channel, Arg nda_interf, Arg d_bits) {
        if (auto rate = fast.rate_bc(v_channel, nda_interf, d_bits)) return *rate;
STEP    py::object d_rate_0 = single_receiver_rate(v_channel, nda_interf, py::int_(0));
STEP    d_rate_0 = clamped(d_rate_0);
STEP    py::object idx_n = np_argmax()(np_abs()(v_channel));
STEP    py::object d_rate_n = single_receiver_rate(v_channel, nda_interf, idx_n);
STEP    d_rate_n = clamped(d_rate_n);
        // A tie or a NaN selects d_rate_n here and d_rate_0 below.
STEP    py::object d_rate_bc =
            d_bits < d_rate_n ? py::reinterpret_borrow<py::object>(d_bits) : d_rate_n;
STEP    d_rate_bc = d_rate_bc > d_rate_0 ? d_rate_bc : d_rate_0;
STEP    return d_rate_bc;
}

// Gaussian approximation: each helper quantises its observation with a
// Gaussian quantiser at its own rate b, adding distortion P / (2^b - 1);
// helpers at or below D_MIN_USEFUL_BITRATE are left out.

const Def rate_ga_def{__LINE__, "rate_ga(v_channel, nda_interf, v_bits)",
    "v_bits_u v_using n_using v_channel_u nda_interf_u nda_receiver_noise nda_receiver_signal "
    "v_helper_distortion nda_total_noise d_rate",
    " Rate for Gaussian approximation to velmora with reception at base\n"
    "        Input:\n"
    "            v_channel = Channel vector h (size N+1 x 1)\n"
    "            nda_interf = Interference covariance matrix Sigma (size N+1 x N+1)\n"
    "            v_bits = Helper encoding rates. (size N x 1)\n"
    "        Output:\n"
    "            d_rate = Rate (in bits)\n"
    "    "};

py::object rate_ga(Call& call, Arg v_channel, Arg nda_interf, Arg v_bits) {
        if (auto rate = fast.rate_ga(v_channel, nda_interf, v_bits)) return *rate;
STEP    if (sum(np_isnan()(v_bits)) > py::int_(0)) return py::int_(0);
STEP    py::object v_bits_u = np_append()(infinity(), v_bits);
STEP    py::object v_using = greater(v_bits_u, D_MIN_USEFUL_BITRATE());
STEP    py::object n_using = sum(v_using);
STEP    if (equals(n_using, py::int_(0))) return py::int_(0);
STEP    py::object v_channel_u = v_channel[v_using];
STEP    py::object nda_interf_u = nda_interf[v_using][py::make_tuple(all_items(), v_using)];
STEP    v_bits_u = v_bits_u[v_using];
STEP    py::object nda_receiver_noise = nda_interf_u + np_identity()(n_using);
STEP    py::object nda_receiver_signal = np_outer()(v_channel_u, v_channel_u.attr("conj")());
STEP    py::object v_helper_distortion =
            np_real()(np_diag()(nda_receiver_signal + nda_receiver_noise));
STEP    v_helper_distortion = np_divide()(
            v_helper_distortion, np_power()(py::int_(2), v_bits_u) - py::int_(1));
STEP    py::object nda_total_noise = nda_receiver_noise + np_diag()(v_helper_distortion);
STEP    py::object d_rate = log2_det_ratio(nda_receiver_signal, nda_total_noise);
STEP    if (!truth(np_isreal()(d_rate))) {
STEP        raise(ValueError("rate_ga gives complex rate for arguments"));
        }
STEP    if (d_rate < py::int_(0)) {
STEP        raise(ValueError("rate_ga gives negative rate for arguments"));
        }
STEP    return d_rate;
}

// Distributed compression: the Gaussian-approximation rate of the
// pre-compression rates less the hull parameter, for a configuration that
// satisfies its entropy conditions; 0 for any other.

const Def rate_dc_def{__LINE__, "rate_dc(v_channel, nda_interf, v_dc_bits, v_ga_bits, d_lambda)",
    "b_is_valid",
    " Rate for Distributed Compression velmora with reception at base\n"
    "        Input:\n"
    "            v_channel = Channel vector h (size N+1 x 1)\n"
    "            nda_interf = Interference covariance matrix Sigma (size N+1 x N+1)\n"
    "            v_dc_bits = Post-compression helper encoding rates. (size N x 1)\n"
    "            v_ga_bits = Pre-compression Gaussian encoder rates. (size N x 1)\n"
    "            d_lambda = Hull parameter\n"
    "        Output:\n"
    "            d_rate = Rate (in bits), 0 if configuration is not valid\n"
    "    "};

py::object rate_dc(Call& call, Arg v_channel, Arg nda_interf, Arg v_dc_bits,
                   Arg v_ga_bits, Arg d_lambda) {
STEP    py::object b_is_valid =
            dc().attr("orlisk")(v_channel, nda_interf, v_dc_bits, v_ga_bits, d_lambda);
STEP    if (!truth(b_is_valid)) return py::int_(0);
STEP    return rate_ga_global()(v_channel, nda_interf, v_ga_bits) - d_lambda;
}

void module_statements(Call& call) {
STEP    module.import_module("np", "numpy");
STEP    module.import_from("dc", "velmora", "orlisk");
STEP    module.bind("D_MIN_USEFUL_BITRATE", py::float_(0.01));
STEP    module.def<rate_ub>(rate_ub_def);
STEP    module.def<rate_bc>(rate_bc_def);
STEP    module.def<rate_ga>(rate_ga_def);
STEP    module.def<rate_dc>(rate_dc_def);
STEP    module.bind("__test__", py::dict());
        fast.capture(module);
}

}  // namespace
}  // namespace velmora::rates

PyMODINIT_FUNC PyInit_rates() { return velmora::rates::module.load(); }
