#include "fastpath/orlisk_fast.h"

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "fastpath/arrays.h"
#include "frame/module.h"
#include "frame/ops.h"
#include "fastpath/terms_cache.h"
#include "kernels/fp_flags.h"
#include "kernels/determinant_table.h"
#include "kernels/ga_covariance.h"
#include "kernels/kernel_limits.h"
#include "kernels/scratch.h"
#include "kernels/violation_amounts.h"

namespace velmora::fastpath {

namespace {

// 2^n entries of working storage: on the stack for the orders whose terms
// the cache keeps, from the heap above them (a table of 16 receivers is
// half a megabyte).
template <typename T>
using TableBuffer = kernels::ScratchOrHeap<T, 1 << kTermsCacheOrder>;

std::size_t table_size(int n) { return std::size_t{1} << n; }

// What the table of the receivers use[0..n-1] is made from.
TermsCache::Source table_source(const ArrayArgument& h, const ArrayArgument& sigma,
                                const int* use, const double* ga_used, int n) {
    TermsCache::Source source;
    source.n = n;
    source.complex_channel = h.element() == Element::complex128;
    source.complex_covariance = sigma.element() == Element::complex128;
    source.single_precision_channel = h.single_precision();
    with_elements(h, sigma, [&](auto hv, auto sv) {
        for (int i = 0; i < n; ++i) {
            source.use[i] = use[i];
            source.rates[i] = ga_used[i];
            source.set_h(i, hv[use[i]]);
            for (int j = 0; j < n; ++j) source.set_sigma(i, j, sv(use[i], use[j]));
        }
    });
    return source;
}

// The table's subset terms from shared eliminations, with numpy's own
// determinants for the entries whose bits these may not give; false where
// they cannot stand in for numpy's table at all.
template <typename M>
bool terms_by_elimination(const M& k, int n, const kernels::NumpyMath& math,
                          std::complex<float>* dets, float* terms) {
    std::vector<unsigned> uncertain;
    // Beyond an eighth of the table numpy's whole table costs less.
    if (!kernels::determinant_table_by_elimination(k, math, dets, uncertain) ||
        uncertain.size() > (std::size_t{1} << n) / 8 ||
        !kernels::redo_entries(k, math, uncertain, dets)) {
        return false;
    }
    return kernels::subset_terms(dets, n, false, true, terms) == kernels::ViolationStatus::ok;
}

// The covariance of the compressed observations, its determinant table and
// the table's subset terms; false where a kernel gives nothing. Where numpy
// ignores underflow (`underflow_ignored`) the table may come from
// eliminations and the logarithms skip their imaginary parts.
bool make_terms(const ArrayArgument& h, const ArrayArgument& sigma, const int* use,
                const double* ga_used, int n, const kernels::NumpyMath& math,
                bool underflow_ignored, float* terms) {
    TableBuffer<std::complex<float>> dets(table_size(n));
    return with_elements(h, sigma, [&](auto hv, auto sv) {
        using H = typename decltype(hv)::value_type;
        using S = typename decltype(sv)::value_type;
        kernels::GaCovariance<H, S> covariance;
        if (!covariance.build(hv, sv, use, ga_used, n, math, h.precision())) return false;
        const auto k = covariance.total_matrix();
        // The covariance is positive definite for the configurations the
        // optimisers search, and then shared eliminations give the table at
        // a fraction of the cost. Their imaginary rounding noise is not
        // LAPACK's and changes numpy's underflow flags, so they serve only
        // while numpy ignores underflow. Anything else takes numpy's own
        // determinants, as det_minors does.
        if (underflow_ignored && terms_by_elimination(k, n, math, dets.data(), terms)) return true;
        return kernels::determinant_table(k, math, dets.data()) &&
               kernels::subset_terms(dets.data(), n, true, underflow_ignored, terms) ==
                   kernels::ViolationStatus::ok;
    });
}

}  // namespace

void OrliskFastPaths::capture(const frame::Module& module) {
    numpy_.capture(np_);
    own_det_minors_ = det_minors_.peek();
    own_num2bv_ = num2bv_.peek();
    if (numpy_.usable()) {
        // numpy's own True and False, as its comparisons give them; numpy
        // keeps both for as long as it is loaded, and so do these.
        const py::object zero = numpy_.scalar(0.0);
        true_ = PyObject_RichCompare(zero.ptr(), zero.ptr(), Py_LE);
        false_ = PyObject_RichCompare(zero.ptr(), zero.ptr(), Py_GT);
        if (true_ == nullptr || false_ == nullptr) {
            PyErr_Clear();
            true_ = false_ = nullptr;
        }
    }
    publish_status(module.info().dotted_name, *this);
}

std::optional<py::object> OrliskFastPaths::verdict(py::handle v_badness) const {
    // The profiler check is live()'s: a profiler would see max, np.isnan and sum.
    Complex64Vector amounts;
    if (true_ == nullptr || !numpy_.live(np_.peek()) ||
        !amounts.read(v_badness.ptr(), numpy_.ndarray())) {
        return std::nullopt;
    }
    bool sane = true;
    for (std::ptrdiff_t i = 0; i < amounts.size(); ++i) {
        const std::complex<float> amount = amounts[i];
        // A NaN makes the verdict false whatever max picks; that rare case
        // is left to the numpy code.
        if (std::isnan(amount.real()) || std::isnan(amount.imag())) return std::nullopt;
        // numpy orders complex numbers by real part, then imaginary part.
        if (amount.real() > 0.0f || (amount.real() == 0.0f && amount.imag() > 0.0f)) sane = false;
    }
    return py::reinterpret_borrow<py::object>(sane ? true_ : false_);
}

py::dict OrliskFastPaths::report() const { return numpy_.report(live(true)); }

bool OrliskFastPaths::live(bool with_det_minors) const {
    if (!numpy_.live(np_.peek()) || num2bv_.peek() != own_num2bv_) return false;
    return !with_det_minors || det_minors_.peek() == own_det_minors_;
}

std::optional<py::object> OrliskFastPaths::det_minors(py::handle nda_m) const {
    if (!live(false)) return std::nullopt;
    ArrayArgument m;
    // np.linalg.det factors integers and booleans as float64, and np.matrix
    // selects its minors as an ndarray does; single precision has LAPACK's
    // single-precision routines, which the kernels do not reproduce.
    if (!m.read(nda_m.ptr(), numpy_.types(), Integers::converted, true) || m.single_precision() ||
        !m.is_square() || m.shape(0) > kernels::kMaxOrder)
        return std::nullopt;
    Complex64Table table;
    if (!table.make(static_cast<int>(m.shape(0)))) return std::nullopt;
    FpGuard fp(numpy_);
    const bool made = m.element() == Element::float64
                          ? kernels::determinant_table(m.matrix<double>(), numpy_.math(),
                                                       table.entries)
                          : kernels::determinant_table(m.matrix<std::complex<double>>(),
                                                       numpy_.math(), table.entries);
    if (!made || !fp.clean()) return std::nullopt;
    // A signal that came during the last stretch of work stops the call
    // here; as in orlisk_cts, the kernel's flags are read already.
    frame::check_signals();
    return std::move(table.array);
}

std::optional<py::object> OrliskFastPaths::orlisk_cts(py::handle v_channel, py::handle nda_interf,
                                                      py::handle v_dc_bits, py::handle v_ga_bits,
                                                      py::handle d_lambda) const {
    if (!live(true)) return std::nullopt;
    PyObject* bound = min_useful_bitrate_.peek();
    double threshold, lambda;
    Rates dc, ga;
    ArrayArgument h, sigma;
    if (bound == nullptr || !read_float(bound, threshold) || !read_number(d_lambda.ptr(), lambda, &numpy_.types()) ||
        !dc.read(v_dc_bits.ptr(), numpy_.types()) ||
        !ga.read(v_ga_bits.ptr(), numpy_.types()) || dc.size != ga.size ||
        !h.read(v_channel.ptr(), numpy_.types(), Integers::computed) ||
        (h.single_precision() && !numpy_.single_precision_channels()) ||
        !(h.is_vector() || h.is_column()) || h.shape(0) != ga.size + 1 ||
        !sigma.read(nda_interf.ptr(), numpy_.types(), Integers::converted) ||
        !sigma.is_square() || sigma.shape(0) != h.shape(0)) {
        return std::nullopt;
    }
    // The receivers in use (pre-compression rate above the threshold), base
    // station (rate +inf) first, and their rates.
    int use[kernels::kMaxOrder];
    double ga_used[kernels::kMaxOrder], dc_used[kernels::kMaxOrder];
    int n = 0;
    for (std::ptrdiff_t k = 0; k <= ga.size; ++k) {
        const double dc_k = k == 0 ? HUGE_VAL : dc.values[k - 1];
        const double ga_k = k == 0 ? HUGE_VAL : ga.values[k - 1];
        if (ga_k > threshold) {
            if (n == kernels::kMaxOrder) return std::nullopt;
            use[n] = static_cast<int>(k);
            ga_used[n] = ga_k;
            dc_used[n] = dc_k;
            ++n;
        }
    }
    // No receiver in use: the numpy code returns its int 0 at once.
    if (n == 0) return std::nullopt;

    Complex64Table amounts;
    if (!amounts.make(n)) return std::nullopt;
    FpGuard fp(numpy_);
    const bool cached = n <= kTermsCacheOrder;
    TermsCache::Source source;
    if (cached) source = table_source(h, sigma, use, ga_used, n);
    const bool underflow_ignored = numpy_.underflow_ignored();
    const float* terms = cached ? terms_.find(source, underflow_ignored) : nullptr;
    TableBuffer<float> fresh_terms(table_size(n));
    if (terms == nullptr) {
        if (!make_terms(h, sigma, use, ga_used, n, numpy_.math(), underflow_ignored,
                        fresh_terms.data()))
            return std::nullopt;
        // Only terms made without any flag are kept (see TermsCache).
        if (cached && kernels::raised_fp_flags() == 0)
            terms_.keep(source, fresh_terms.data(), underflow_ignored);
        terms = fresh_terms.data();
    }
    const auto status = kernels::amounts_from_terms(terms, {ga_used, n, 1}, {dc_used, n, 1},
                                                    lambda, amounts.entries);
    if (status != kernels::ViolationStatus::ok || !fp.clean()) return std::nullopt;
    // A signal that came during the work stops the call here. The flags
    // need no keeping around the handlers: the kernels' have been read, and
    // `fp` sets the caller's back whatever the handlers raise.
    frame::check_signals();
    return std::move(amounts.array);
}

}  // namespace velmora::fastpath
