// The numpy that a velmora module imported, as it was when the module
// loaded: the module object, the attributes a fast path stands in for, and
// how this numpy rounds (found by probes). A fast path runs only while all
// of it is unchanged; anything else takes the numpy code.
#pragma once

#include <pybind11/pybind11.h>

#include <complex>
#include <initializer_list>
#include <vector>

#include "frame/dict_version.h"
#include "kernels/fp_flags.h"
#include "kernels/rate_result.h"

namespace velmora::fastpath {

namespace py = pybind11;

class NumpyAtLoad {
public:
    // `np` is the module's binding right after its import, `names` the
    // attributes the module's functions use ("linalg.det" for a submodule's
    // function). Never fails: anything unexpected (np is not numpy, a probe
    // gives a value the kernels do not know) leaves the fast paths off.
    // A caller that does not compute with the kernels' arithmetic (`math()`)
    // passes `unused` and skips its probes.
    enum class Arithmetic { probed, unused };
    void capture(PyObject* np, std::initializer_list<const char*> names,
                 Arithmetic arithmetic = Arithmetic::probed) noexcept;

    // At each call: np_now is still the module loaded, every captured
    // attribute is still the same object, and no profiler or tracer is
    // watching (they would see numpy's own Python frames).
    bool live(PyObject* np_now) const;

    const kernels::NumpyMath& math() const { return math_; }
    PyTypeObject* ndarray() const { return ndarray_; }
    PyObject* float64() const { return float64_; }
    PyObject* complex64() const { return complex64_; }
    PyObject* zeros() const { return zeros_; }

    // False when numpy would act on the underflow flag (its `under` error
    // setting is not 'ignore').
    bool underflow_ignored() const;

    // Where determinants come from: "none" (no fast path), "numpy_det"
    // (numpy's own loop, for a LAPACK the LU does not reproduce), or
    // "lu_<rounding>", the LU rounding reproduced (numpy's loop still takes
    // the orders above kLuReproducedOrder).
    const char* determinant_route() const;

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

    bool take(PyObject* np, std::initializer_list<const char*> names, Arithmetic arithmetic);
    // numpy's own loops and how its complex loops and LAPACK round.
    bool find_arithmetic(const py::object& module);
    bool attributes_unchanged() const;

    bool usable_ = false;
    PyObject* np_ = nullptr;
    std::vector<Attribute> attributes_;
    mutable std::vector<Namespace> namespaces_;
    kernels::NumpyMath math_;
    PyTypeObject* ndarray_ = nullptr;
    PyObject* float64_ = nullptr;
    PyObject* complex64_ = nullptr;
    PyObject* zeros_ = nullptr;
    PyObject* geterr_ = nullptr;
    bool ask_underflow_ignored() const;
    // numpy's error settings as last seen, and whether they ignored underflow.
    PyObject* errstate_variable_ = nullptr;
    mutable py::object errstate_seen_;
    mutable bool errstate_underflow_ignored_ = false;
};

// Clears the floating-point flags for a native computation and restores
// them after; `clean()` says whether its result may stand: no flag numpy
// warns about, and no underflow unless numpy ignores it.
class FpGuard {
public:
    explicit FpGuard(const NumpyAtLoad& numpy) : numpy_(numpy) {}
    bool clean() const;

private:
    const NumpyAtLoad& numpy_;
    kernels::FpFlagWatch watch_;
};

}  // namespace velmora::fastpath
