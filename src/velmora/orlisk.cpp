// velmora.orlisk: whether a distributed-compression configuration violates
// the entropy conditions, and the subset machinery the check is built on.
#include "fastpath/orlisk_fast.h"
#include "frame/frame.h"

namespace velmora::orlisk {
namespace {

using frame::all_items;
using frame::check_signals;
using frame::compare;
using frame::equals;
using frame::floor_divide;
using frame::greater;
using frame::infinity;
using frame::less_equal;
using frame::power;
using frame::truth;
using frame::Value;

void module_statements(Call& call);

frame::Module module({"orlisk", "velmora.orlisk",
                      "Check whether a distributed compression configuration violates entropy "
                      "conditions",
                      "velmora/orlisk", VELMORA_SOURCE_PATH, "PyInit_orlisk"},
                     module_statements, frame::module_listing);

frame::Global np{module, "np"};
// The numpy attributes the bodies use, each declared once.
frame::GlobalAttribute np_append{np, "append"};
frame::GlobalAttribute np_identity{np, "identity"};
frame::GlobalAttribute np_outer{np, "outer"};
frame::GlobalAttribute np_real{np, "real"};
frame::GlobalAttribute np_diag{np, "diag"};
frame::GlobalAttribute np_divide{np, "divide"};
frame::GlobalAttribute np_power{np, "power"};
frame::GlobalAttribute np_zeros{np, "zeros"};
frame::GlobalAttribute np_complex64{np, "complex64"};
frame::GlobalAttribute np_linalg{np, "linalg"};
frame::GlobalAttribute np_linalg_det{np_linalg, "det"};
frame::GlobalAttribute np_log2{np, "log2"};
frame::GlobalAttribute np_isnan{np, "isnan"};
frame::Global D_MIN_USEFUL_BITRATE{module, "D_MIN_USEFUL_BITRATE"};
frame::Global orlisk_cts_global{module, "orlisk_cts"};
frame::Global det_minors_global{module, "det_minors"};
frame::Global num2bv_global{module, "num2bv"};

fastpath::OrliskFastPaths fast{np, D_MIN_USEFUL_BITRATE, det_minors_global, num2bv_global};

frame::Builtin max{module, "max"};
frame::Builtin sum{module, "sum"};
frame::Builtin range{module, "range"};

// The docstring lines that orlisk and orlisk_cts share: all but the one naming
// the result.
#define ORLISK_DOC_HEAD                                                                          \
    " Check whether a distributed compression configuration violates entropy conditions\n"    \
    "        (continuous version)\n"                                                           \
    "         Input:\n"                                                                        \
    "             v_channel = Channel vector h (size N+1 x 1)\n"                               \
    "             nda_interf = Interference covariance matrix Sigma (size N+1 x N+1)\n"        \
    "             v_dc_bits = Post-compression helper encoding rates. (size N x 1)\n"          \
    "             v_ga_bits = Pre-compression Gaussian encoder rates. (size N x 1)\n"          \
    "             d_lambda = Hull parameter\n"                                                 \
    "         Output:\n"

// The configuration is sane when every entropy condition is kept, that is
// when no violation amount is positive and none is NaN (a condition that
// could not be evaluated).

const Def orlisk_def{__LINE__, "orlisk(v_channel, nda_interf, v_dc_bits, v_ga_bits, d_lambda)",
    "v_badness b_is_sane",
    ORLISK_DOC_HEAD
    "             b_is_sane = True only if v_dc_bits is valid given all the other inputs\n"
    "     "};

py::object orlisk(Call& call, Arg v_channel, Arg nda_interf, Arg v_dc_bits,
                  Arg v_ga_bits, Arg d_lambda) {
STEP    py::object v_badness =
            orlisk_cts_global()(v_channel, nda_interf, v_dc_bits, v_ga_bits, d_lambda);
        if (auto b_is_sane = fast.verdict(v_badness)) return *b_is_sane;
        // Element 0 is always 0, so the maximum is never below it. NaN amounts
        // never win a comparison inside max, so they are counted apart.
STEP    py::object none_positive = less_equal(max(v_badness), py::int_(0));
        py::object n_nan = sum(np_isnan()(v_badness));
        py::object b_is_sane = none_positive & compare(n_nan, py::int_(0), Py_EQ);
STEP    return b_is_sane;
}

// log2(D[a] * D[b] / D[c]) over a determinant table D, in its single precision.
py::object log2_ratio(py::handle v_dets, py::handle a, py::handle b, py::handle c) {
    Value log2 = np_log2();
    py::object d_a = v_dets[a], d_b = v_dets[b];
    py::object product = d_a * d_b;
    py::object d_c = v_dets[c];
    return log2(product / d_c);
}

// For every set S of helpers in use, the information C(S) that their
// compressed observations carry beyond what the base station has from
// everyone else, less the bits S sends and the hull parameter: positive
// where the entropy condition of S is violated. A helper takes part when its
// pre-compression rate is above D_MIN_USEFUL_BITRATE, which is when rate_ga
// counts its description: whatever it sends of that description (even 0, a
// negative or a NaN number of bits) is checked like any other rate.

const Def orlisk_cts_def{__LINE__,
    "orlisk_cts(v_channel, nda_interf, v_dc_bits, v_ga_bits, d_lambda)",
    "v_dc_bits_u v_ga_bits_u bv_using n_using v_channel_u nda_interf_u nda_receiver_noise "
    "nda_receiver_signal v_helper_distortion nda_total_noise v_s_n_dets v_badness n_set n_set_c "
    "bv_set d_entropy_include d_entropy_exclude n_in_set n_set_kliii iii n_set_iii n_set_kleqiii "
    "d_mi d_cond_ent",
    ORLISK_DOC_HEAD
    "             v_badness = violation amounts\n"
    "     "};

py::object orlisk_cts(Call& call, Arg v_channel, Arg nda_interf,
                      Arg v_dc_bits, Arg v_ga_bits, Arg d_lambda) {
        if (auto amounts = fast.orlisk_cts(v_channel, nda_interf, v_dc_bits, v_ga_bits, d_lambda))
            return *amounts;
STEP    py::object v_dc_bits_u = np_append()(infinity(), v_dc_bits);
STEP    py::object v_ga_bits_u = np_append()(infinity(), v_ga_bits);
        // A helper takes part exactly when rate_ga counts its description.
STEP    py::object bv_using = greater(v_ga_bits_u, D_MIN_USEFUL_BITRATE());
STEP    py::object n_using = sum(bv_using);
STEP    if (equals(n_using, py::int_(0))) return py::int_(0);
STEP    py::object v_channel_u = v_channel[bv_using];
STEP    py::object nda_interf_u = nda_interf[bv_using][py::make_tuple(all_items(), bv_using)];
STEP    v_dc_bits_u = v_dc_bits_u[bv_using];
STEP    v_ga_bits_u = v_ga_bits_u[bv_using];
STEP    py::object nda_receiver_noise = nda_interf_u + np_identity()(n_using);
STEP    py::object nda_receiver_signal =
            np_outer()(v_channel_u, v_channel_u.attr("conj")());
STEP    py::object v_helper_distortion =
            np_real()(np_diag()(nda_receiver_signal + nda_receiver_noise));
STEP    v_helper_distortion = np_divide()(
            v_helper_distortion, np_power()(py::int_(2), v_ga_bits_u) - py::int_(1));
STEP    py::object nda_total_noise = nda_receiver_noise + np_diag()(v_helper_distortion);
STEP    py::object v_s_n_dets = det_minors_global()(nda_receiver_signal + nda_total_noise);
STEP    Value zeros = np_zeros();
        py::object n_subsets = power(py::int_(2), n_using);
        py::object v_badness = zeros(n_subsets, "dtype"_a = np_complex64());
        // The base station is the most significant bit, so the sets of
        // helpers alone are the indices below 2^(n_using - 1).
STEP    for (py::handle n_set : range(py::int_(1), power(py::int_(2), n_using - py::int_(1)))) {
            check_signals();
STEP        py::object n_set_c = (power(py::int_(2), n_using) - py::int_(1)) - n_set;
STEP        py::object bv_set = num2bv_global()(n_set, n_using);
STEP        py::object d_entropy_include = sum(v_ga_bits_u[bv_set]);
STEP        py::object d_entropy_exclude = py::int_(0);
STEP        py::object n_in_set = sum(bv_set);
            // Total correlation of the members, one member at a time from the
            // lowest bit upwards: n_set_kliii holds the members taken so far,
            // and the lowest bit of the rest of n_set is the next member.
STEP        py::object n_set_kliii = n_set & -n_set;
STEP        for ([[maybe_unused]] py::handle iii : range(py::int_(1), n_in_set)) {
STEP            py::object n_set_rest = n_set - n_set_kliii;
                py::object n_set_iii = n_set_rest & -n_set_rest;
STEP            py::object n_set_kleqiii = n_set_kliii + n_set_iii;
STEP            d_entropy_exclude = d_entropy_exclude +
                                    log2_ratio(v_s_n_dets, n_set_iii, n_set_kliii, n_set_kleqiii);
STEP            n_set_kliii = n_set_kleqiii;
            }
STEP        py::object d_mi = log2_ratio(v_s_n_dets, n_set, n_set_c, py::int_(-1));
STEP        py::object d_cond_ent = (d_entropy_include - d_entropy_exclude) - d_mi;
STEP        py::object condition = np_real()(d_cond_ent);
            py::object covered = sum(v_dc_bits_u[bv_set]) + d_lambda;
            v_badness[n_set] = condition - covered;
        }
STEP    return v_badness;
}

// Subset index m of n items: item k is in the subset when bit n-1-k of m is
// set, so the first item goes with the most significant bit.

const Def num2bv_def{__LINE__, "num2bv(num, n_len)", "ii",
                     "Convert a number to a binary vector of some length"};

py::object num2bv(Call& call, Arg num, Arg n_len) {
STEP    py::list bv;
STEP    for (py::handle ii : range(n_len - py::int_(1), py::int_(-1), py::int_(-1))) {
            check_signals();
STEP        py::object bit = floor_divide(power(py::int_(2), ii) & num, power(py::int_(2), ii));
STEP        bv.append(py::bool_(truth(bit)));
        }
STEP    return std::move(bv);
}

const Def det_minors_def{__LINE__, "det_minors(nda_m, /)", "n_dim v_dets iii bv_iii",
    " Compute the determinants of all the symmetric minors of a square matrix.\n"
    "\n"
    "        Input:\n"
    "            nda_m = N x N complex square np.ndarray\n"
    "        Output:\n"
    "            v_dets = vector of length 2^N where v_dets[iii] equals:\n"
    "                            det( nda_m( bv_iii, bv_iii ) ),\n"
    "                    where bv_iii is a binary vector representation of iii.\n"
    "    "};

py::object det_minors(Call& call, Arg nda_m) {
        if (auto dets = fast.det_minors(nda_m)) return *dets;
STEP    py::object n_dim = nda_m.attr("shape")[py::int_(0)];
STEP    py::object n_dets = power(py::int_(2), n_dim),
                   v_dets = np_zeros()(n_dets, "dtype"_a = np_complex64());
STEP    for (py::handle iii : range(py::int_(1), power(py::int_(2), n_dim))) {
            check_signals();
STEP        py::object bv_iii = num2bv_global()(iii, n_dim);
STEP        py::object nda_minor = nda_m[bv_iii][py::make_tuple(all_items(), bv_iii)];
STEP        v_dets[iii] = np_linalg_det()(nda_minor);
        }
STEP    return v_dets;
}

void module_statements(Call& call) {
STEP    module.import_module("np", "numpy");
STEP    module.bind("D_MIN_USEFUL_BITRATE", py::float_(0.01));
STEP    module.def<orlisk>(orlisk_def);
STEP    module.def<orlisk_cts>(orlisk_cts_def);
STEP    module.def<det_minors>(det_minors_def);
STEP    module.def<num2bv>(num2bv_def);
STEP    module.bind("__test__", py::dict());
        fast.capture(module);
}

}  // namespace
}  // namespace velmora::orlisk

PyMODINIT_FUNC PyInit_orlisk() { return velmora::orlisk::module.load(); }
