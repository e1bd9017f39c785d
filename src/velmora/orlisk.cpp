// velmora.orlisk: whether a distributed-compression configuration violates
// the entropy conditions, and the subset machinery the check is built on.
#include "frame/frame.h"

namespace velmora::orlisk {
namespace {

using frame::all_items;
using frame::floor_divide;
using frame::power;
using frame::truth;

void module_statements(Call& call);

frame::Module module({"orlisk", "velmora.orlisk",
                      "Check whether a distributed compression configuration violates entropy "
                      "conditions",
                      "velmora/orlisk", VELMORA_SOURCE_PATH, "PyInit_orlisk"},
                     module_statements);

frame::Global np{module, "np"};
frame::Global num2bv_global{module, "num2bv"};

frame::Builtin max{module, "max"};
frame::Builtin sum{module, "sum"};
frame::Builtin range{module, "range"};

// Subset index m of n items: item k is in the subset when bit n-1-k of m is
// set, so the first item goes with the most significant bit.

const Def num2bv_def{__LINE__, "num2bv(num, n_len)", "ii",
                     "Convert a number to a binary vector of some length"};

py::object num2bv(Call& call, py::handle num, py::handle n_len) {
STEP    py::list bv;
STEP    for (py::handle ii : range(n_len - py::int_(1), py::int_(-1), py::int_(-1))) {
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

py::object det_minors(Call& call, py::handle nda_m) {
STEP    py::object n_dim = nda_m.attr("shape")[py::int_(0)];
STEP    py::object n_dets = power(py::int_(2), n_dim),
                   v_dets = np().attr("zeros")(n_dets, "dtype"_a = np().attr("complex64"));
STEP    for (py::handle iii : range(py::int_(1), power(py::int_(2), n_dim))) {
STEP        py::object bv_iii = num2bv_global()(iii, n_dim);
STEP        py::object nda_minor = nda_m[bv_iii][py::make_tuple(all_items(), bv_iii)];
STEP        v_dets[iii] = np().attr("linalg").attr("det")(nda_minor);
        }
STEP    return v_dets;
}

void module_statements(Call& call) {
STEP    module.import_module("np", "numpy");
STEP    module.bind("D_MIN_USEFUL_BITRATE", py::float_(0.01));
STEP    module.def<det_minors>(det_minors_def);
STEP    module.def<num2bv>(num2bv_def);
STEP    module.bind("__test__", py::dict());
}

}  // namespace
}  // namespace velmora::orlisk

PyMODINIT_FUNC PyInit_orlisk() { return velmora::orlisk::module.load(); }
