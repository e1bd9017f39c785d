// The numpy that a velmora module imported, as it was when the module
// loaded: the module object, the attributes a fast path stands in for, and
// how this numpy rounds (found by probes). A fast path runs only while all
// of it is unchanged; anything else takes the numpy code.
#pragma once

#include <pybind11/pybind11.h>

#include <complex>
#include <string>
#include <vector>

#include "frame/dict_version.h"
#include "frame/globals.h"
#include "fastpath/arrays.h"
#include "kernels/fp_flags.h"
#include "kernels/rate_result.h"

namespace velmora::fastpath {

namespace py = pybind11;

class NumpyAtLoad {
public:
    // `np` is the module's global right after its import; the attributes
    // declared on it are what the module's functions use. Each must be
    // numpy's own object (one that numpy's own modules define or import
    // under that name: a patch made before the module loaded is not), and
    // stays what it is now. Anything unexpected (np is not
    // numpy, an attribute is not numpy's, a probe gives a value the kernels
    // do not know) leaves the fast paths off, and `off_reason()` says why;
    // a KeyboardInterrupt or MemoryError raised meanwhile is thrown.
    // Not noexcept all the same: the probes run numpy, and a thread ended at
    // interpreter exit is unwound through here.
    // A caller that does not compute with the kernels' arithmetic (`math()`)
    // passes `unused` and skips its probes.
    enum class Arithmetic { probed, unused };
    void capture(const frame::Global& np, Arithmetic arithmetic = Arithmetic::probed);

    // Whether capture() found everything as the fast paths need it, and if
    // not, what it found first.
    bool usable() const { return usable_; }
    const std::string& off_reason() const { return off_reason_; }
    // Where determinants come from: "none" when the module computes none
    // (or has no fast paths), "numpy_det" (numpy's own loop, for a LAPACK
    // the LU does not reproduce), or "lu_<rounding>", the LU rounding
    // reproduced (numpy's loop still takes the orders above
    // kLuReproducedOrder).
    const char* determinant_route() const;
    // The status diagnostic's report, `live_now` being the module's own
    // guard as it stands (status.h).
    py::dict report(bool live_now) const;

    // At each call: np_now is still the module loaded, every captured
    // attribute is still the same object, and no profiler or tracer is
    // watching (they would see numpy's own Python frames).
    bool live(PyObject* np_now) const;

    const kernels::NumpyMath& math() const { return math_; }
    // Whether the kernels know how numpy rounds the outer product of a
    // complex64 channel (math().complex64_arrays); float32 and complex64
    // channels take the numpy code otherwise.
    bool single_precision_channels() const { return single_precision_channels_; }
    const NumpyTypes& types() const { return types_; }
    PyTypeObject* ndarray() const { return types_.ndarray; }

    // False when numpy would act on the underflow flag (its `under` error
    // setting is not 'ignore').
    bool underflow_ignored() const;

    // An np.float64 scalar holding x, an np.complex64 one holding z.
    py::object scalar(double x) const;
    py::object complex64_scalar(std::complex<float> z) const;

private:
    struct Attribute {
        PyObject* dict;    // the namespace it lives in (borrowed; numpy's modules live on)
        PyObject* name;    // interned
        PyObject* object;  // what it was at load
    };

    // A namespace the attributes live in, and its version when they were
    // last found unchanged: while it is current, they still are.
    struct Namespace {
        PyObject* dict;
        frame::DictVersion checked;
    };

    bool take(const frame::Global& np, Arithmetic arithmetic);
    bool refuse(std::string reason);
    // numpy's own loops and how its complex loops and LAPACK round.
    bool find_arithmetic(const py::object& module);
    bool find_complex64_rounding(const py::object& module);
    bool attributes_unchanged() const;

    bool usable_ = false;
    bool probed_ = false;
    bool single_precision_channels_ = false;
    std::string off_reason_;
    PyObject* np_ = nullptr;
    std::vector<Attribute> attributes_;
    mutable std::vector<Namespace> namespaces_;
    kernels::NumpyMath math_;
    NumpyTypes types_;
    PyObject* complex64_ = nullptr;
    PyObject* geterr_ = nullptr;
    bool ask_underflow_ignored() const;
    // numpy's error settings as last seen, and whether they ignored underflow.
    // The handle is never deleted: this object is static, and nothing may
    // touch Python objects when static objects are destroyed at exit.
    PyObject* errstate_variable_ = nullptr;
    py::object& errstate_seen_ = *new py::object();
    mutable bool errstate_underflow_ignored_ = false;
};

// Errors of the probes made at load. A probe that fails leaves the fast
// paths off, with the reason in the status; an exception that is not an
// Exception (KeyboardInterrupt, SystemExit) or a MemoryError is the user's
// or the process's, not the probe's, and leaves the import instead, which
// then fails as a whole.
bool must_propagate(const py::error_already_set& error);
// Drops the pending error, if any, unless it must propagate: then it is
// thrown.
void drop_probe_error();

// Clears the floating-point flags for a native computation and restores
// them after; `clean()` says whether its result may stand: no flag numpy
// warns about, and no underflow unless numpy ignores it.
class FpGuard {
public:
    explicit FpGuard(const NumpyAtLoad& numpy) : numpy_(numpy) {}
    bool clean() const;
    // clean() for a kernel that is done: the caller's flags are set back now.
    bool finish();

private:
    bool acceptable(int raised) const;

    const NumpyAtLoad& numpy_;
    kernels::FpFlagWatch watch_;
};

}  // namespace velmora::fastpath
