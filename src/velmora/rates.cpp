// velmora.rates: the rates, in bits, at which the base station decodes with
// the help of N compress-and-forward receivers.
#include "frame/frame.h"

namespace velmora::rates {
namespace {

using frame::all_items;
using frame::equals;
using frame::greater;
using frame::infinity;
using frame::raise;
using frame::truth;

void module_statements(Call& call);

frame::Module module({"rates", "velmora.rates", "Rates for Velmora", "velmora/rates",
                      VELMORA_SOURCE_PATH, "PyInit_rates"},
                     module_statements);

frame::Global np{module, "np"};
frame::Global D_MIN_USEFUL_BITRATE{module, "D_MIN_USEFUL_BITRATE"};

frame::Builtin sum{module, "sum"};
frame::Builtin ValueError{module, "ValueError"};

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

py::object rate_ga(Call& call, py::handle v_channel, py::handle nda_interf, py::handle v_bits) {
STEP    if (sum(np().attr("isnan")(v_bits)) > py::int_(0)) return py::int_(0);
STEP    py::object v_bits_u = np().attr("append")(infinity(), v_bits);
STEP    py::object v_using = greater(v_bits_u, D_MIN_USEFUL_BITRATE());
STEP    py::object n_using = sum(v_using);
STEP    if (equals(n_using, py::int_(0))) return py::int_(0);
STEP    py::object v_channel_u = v_channel[v_using];
STEP    py::object nda_interf_u = nda_interf[v_using][py::make_tuple(all_items(), v_using)];
STEP    v_bits_u = v_bits_u[v_using];
STEP    py::object nda_receiver_noise = nda_interf_u + np().attr("identity")(n_using);
STEP    py::object nda_receiver_signal = np().attr("outer")(v_channel_u, v_channel_u.attr("conj")());
STEP    py::object v_helper_distortion =
            np().attr("real")(np().attr("diag")(nda_receiver_signal + nda_receiver_noise));
STEP    v_helper_distortion = np().attr("divide")(
            v_helper_distortion, np().attr("power")(py::int_(2), v_bits_u) - py::int_(1));
STEP    py::object nda_total_noise = nda_receiver_noise + np().attr("diag")(v_helper_distortion);
        // One statement in Python: log2 is looked up first, then the two
        // determinants are taken in order (C++ leaves operand order open).
STEP    py::object log2 = np().attr("log2"),
                   det_signal = np().attr("real")(
                       np().attr("linalg").attr("det")(nda_receiver_signal + nda_total_noise)),
                   det_noise = np().attr("real")(np().attr("linalg").attr("det")(nda_total_noise));
        py::object d_rate = log2(det_signal / det_noise);
STEP    if (!truth(np().attr("isreal")(d_rate))) {
STEP        raise(ValueError("rate_ga gives complex rate for arguments"));
        }
STEP    if (d_rate < py::int_(0)) {
STEP        raise(ValueError("rate_ga gives negative rate for arguments"));
        }
STEP    return d_rate;
}

void module_statements(Call& call) {
STEP    module.import_module("np", "numpy");
STEP    module.import_from("dc", "velmora", "orlisk");
STEP    module.bind("D_MIN_USEFUL_BITRATE", py::float_(0.01));
STEP    module.def<rate_ga>(rate_ga_def);
STEP    module.bind("__test__", py::dict());
}

}  // namespace
}  // namespace velmora::rates

PyMODINIT_FUNC PyInit_rates() { return velmora::rates::module.load(); }
