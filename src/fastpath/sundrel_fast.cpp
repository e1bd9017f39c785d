#include "fastpath/sundrel_fast.h"

#include <cmath>
#include <complex>

#include "fastpath/arrays.h"
#include "frame/module.h"
#include "kernels/fp_flags.h"

namespace velmora::fastpath {

namespace {

// The margin as numpy converts a Python scalar for complex64 arithmetic:
// rounded to a float. Ints only where the float holds them exactly (so the
// way numpy converts them does not matter), floats far from the float range.
bool read_margin(PyObject* object, float& margin) {
    double value;
    if (!read_number(object, value) || !(std::fabs(value) <= 1e30)) return false;
    if (PyLong_CheckExact(object) && std::fabs(value) > 0x1p24) return false;
    margin = static_cast<float>(value);
    return true;
}

// np.complex64 scalars order their values by real part, then imaginary part.
bool greater(std::complex<float> a, std::complex<float> b) {
    return a.real() > b.real() || (a.real() == b.real() && a.imag() > b.imag());
}

}  // namespace

void SundrelFastPaths::capture(const frame::Module& module) {
    numpy_.capture(np_, NumpyAtLoad::Arithmetic::unused);
    publish_status(module.info().dotted_name, *this);
}

py::dict SundrelFastPaths::report() const { return numpy_.report(numpy_.live(np_.peek())); }

bool SundrelFastPaths::free_of_nan(py::handle v_config) const {
    if (!numpy_.live(np_.peek())) return false;
    ArrayArgument config;
    if (!config.read(v_config.ptr(), numpy_.types(), Integers::converted) ||
        config.element() != Element::float64 || !config.is_vector())
        return false;
    const auto values = config.vector<double>();
    for (std::ptrdiff_t i = 0; i < values.size; ++i) {
        if (std::isnan(values[i])) return false;
    }
    return true;
}

std::optional<py::object> SundrelFastPaths::budget_left(py::handle d_max_bits,
                                                        py::handle v_config,
                                                        py::handle n_helpers) const {
    // The profiler check is live()'s: a profiler would see the call of sum.
    if (!numpy_.live(np_.peek()) || !PyLong_CheckExact(n_helpers.ptr())) return std::nullopt;
    double budget;
    ArrayArgument config;
    if (!read_number(d_max_bits.ptr(), budget, &numpy_.types()) ||
        !config.read(v_config.ptr(), numpy_.types(), Integers::converted) ||
        config.source() != Source::float64 || !config.is_vector()) {
        return std::nullopt;
    }
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(n_helpers.ptr(), &overflow);
    // An empty slice sums to the int 0, and a negative end counts from the back.
    if (overflow != 0 || count < 1) return std::nullopt;
    const auto values = config.vector<double>();
    const std::ptrdiff_t end = count < values.size ? static_cast<std::ptrdiff_t>(count) : values.size;
    if (end < 1) return std::nullopt;
    double left;
    {
        kernels::FpFlagWatch watch;
        // sum starts from the int 0, which numpy adds as 0.0, then adds the
        // np.float64 items one by one.
        double total = 0.0;
        for (std::ptrdiff_t i = 0; i < end; ++i) total = total + values[i];
        left = budget - total;
        if (watch.raised() != 0) return std::nullopt;
    }
    return numpy_.scalar(left);
}

std::optional<py::object> SundrelFastPaths::negated_max_less(py::handle v_badness,
                                                             py::handle d_margin) const {
    // The profiler check is live()'s: a profiler would see the call of max.
    if (!numpy_.live(np_.peek())) return std::nullopt;
    float margin;
    Complex64Vector amounts;
    if (!read_margin(d_margin.ptr(), margin) || !amounts.read(v_badness.ptr(), numpy_.ndarray()))
        return std::nullopt;
    std::complex<float> best;
    {
        kernels::FpFlagWatch watch;
        for (std::ptrdiff_t i = 0; i < amounts.size(); ++i) {
            const std::complex<float> amount = amounts[i];
            if (!std::isfinite(amount.real()) || !std::isfinite(amount.imag())) return std::nullopt;
            // The array less the margin, element by element in single precision.
            const std::complex<float> value{amount.real() - margin, amount.imag() - 0.0f};
            if (i == 0 || greater(value, best)) best = value;
        }
        if (watch.trouble()) return std::nullopt;
    }
    return numpy_.complex64_scalar({-best.real(), -best.imag()});
}

}  // namespace velmora::fastpath
