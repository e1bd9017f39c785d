#include "kernels/lu_determinant.h"

#include <cfloat>
#include <cmath>
#include <utility>

#include "kernels/kernel_limits.h"

namespace velmora::kernels {

namespace {

using cdouble = std::complex<double>;

// Plain complex arithmetic on the parts: std::complex's operator* also
// recovers infinities, which neither LAPACK nor numpy's finishing step does.
inline cdouble mul(cdouble a, cdouble b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline cdouble sub(cdouble a, cdouble b) { return {a.real() - b.real(), a.imag() - b.imag()}; }
inline cdouble add(cdouble a, cdouble b) { return {a.real() + b.real(), a.imag() + b.imag()}; }

enum class Factored { regular, singular, tiny_pivot };

// Row pivots of the factor: pivot[j] is the row swapped with row j at step j.
struct Pivots {
    int row[kMaxOrder];

    // numpy's sign: -1 for an odd number of steps that swapped rows.
    int parity_sign(int order) const {
        int swaps = 0;
        for (int j = 0; j < order; ++j) swaps += row[j] != j;
        return swaps % 2 ? -1 : 1;
    }
};

// Unblocked LU with partial pivoting, column by column (getf2's order).
// Column j first receives the swaps of the earlier steps; its part above the
// diagonal is solved against the unit lower factor; its part from the
// diagonal down loses the inner products of the factor's rows with that
// solution; then the largest entry on or below the diagonal becomes the
// pivot, rows j and pivot are exchanged in columns 0..j, and the entries
// below the diagonal are multiplied by the pivot's reciprocal (LAPACK
// scales with the reciprocal rather than dividing).
Factored factor(double* a, int n, Pivots& pivots) {
    bool singular = false;
    for (int j = 0; j < n; ++j) {
        double* col = a + j * n;
        for (int i = 0; i < j; ++i) {
            if (pivots.row[i] != i) std::swap(col[i], col[pivots.row[i]]);
        }
        // Above the diagonal: u_ij = a_ij - sum_k l_ik u_kj, the sum formed
        // first (LAPACK's dot product), then subtracted.
        for (int i = 1; i < j; ++i) {
            double dot = 0.0;
            for (int k = 0; k < i; ++k) dot += a[i + k * n] * col[k];
            col[i] -= dot;
        }
        // On and below the diagonal: the same inner products (LAPACK's
        // matrix-vector product with alpha = -1).
        for (int i = j; i < n; ++i) {
            double dot = 0.0;
            for (int k = 0; k < j; ++k) dot += a[i + k * n] * col[k];
            col[i] -= dot;
        }
        int p = j;
        double largest = std::fabs(col[j]);
        for (int i = j + 1; i < n; ++i) {
            if (std::fabs(col[i]) > largest) {
                largest = std::fabs(col[i]);
                p = i;
            }
        }
        pivots.row[j] = p;
        const double pivot = col[p];
        if (pivot == 0.0) {
            singular = true;
            continue;
        }
        if (std::fabs(pivot) < DBL_MIN) return Factored::tiny_pivot;
        if (p != j) {
            for (int k = 0; k <= j; ++k) std::swap(a[j + k * n], a[p + k * n]);
        }
        const double reciprocal = 1.0 / pivot;
        for (int i = j + 1; i < n; ++i) col[i] *= reciprocal;
    }
    return singular ? Factored::singular : Factored::regular;
}

// The complex factor differs from the real one where LAPACK's complex code
// does: the part above the diagonal is a triangular solve that subtracts one
// product at a time, the pivot is the entry of largest |re| + |im|, and the
// reciprocal of the pivot is formed with Smith's scaling.
Factored factor(cdouble* a, int n, Pivots& pivots) {
    bool singular = false;
    for (int j = 0; j < n; ++j) {
        cdouble* col = a + j * n;
        for (int i = 0; i < j; ++i) {
            if (pivots.row[i] != i) std::swap(col[i], col[pivots.row[i]]);
        }
        for (int i = 0; i < j; ++i) {
            for (int k = i + 1; k < j; ++k) col[k] = sub(col[k], mul(col[i], a[k + i * n]));
        }
        for (int i = j; i < n; ++i) {
            cdouble dot{0.0, 0.0};
            for (int k = 0; k < j; ++k) dot = add(dot, mul(a[i + k * n], col[k]));
            col[i] = sub(col[i], dot);
        }
        const auto size1 = [](cdouble z) { return std::fabs(z.real()) + std::fabs(z.imag()); };
        int p = j;
        double largest = size1(col[j]);
        for (int i = j + 1; i < n; ++i) {
            if (size1(col[i]) > largest) {
                largest = size1(col[i]);
                p = i;
            }
        }
        pivots.row[j] = p;
        const double pr = col[p].real();
        const double pi = col[p].imag();
        if (pr == 0.0 && pi == 0.0) {
            singular = true;
            continue;
        }
        if (std::fabs(pr) < DBL_MIN && std::fabs(pi) < DBL_MIN) return Factored::tiny_pivot;
        if (p != j) {
            for (int k = 0; k <= j; ++k) std::swap(a[j + k * n], a[p + k * n]);
        }
        double rr, ri;
        if (std::fabs(pr) >= std::fabs(pi)) {
            const double ratio = pi / pr;
            const double den = 1.0 / (pr * (1.0 + ratio * ratio));
            rr = den;
            ri = -ratio * den;
        } else {
            const double ratio = pr / pi;
            const double den = 1.0 / (pi * (1.0 + ratio * ratio));
            rr = ratio * den;
            ri = -den;
        }
        for (int i = j + 1; i < n; ++i) {
            const double xr = col[i].real();
            const double xi = col[i].imag();
            col[i] = {rr * xr - ri * xi, rr * xi + ri * xr};
        }
    }
    return singular ? Factored::singular : Factored::regular;
}

// numpy's finish: sign * exp(sum of log|u_ii|), the sign carrying the row
// swaps and the signs of the diagonal.
double finish(const double* a, int n, const Pivots& pivots) {
    double sign = pivots.parity_sign(n);
    double logdet = 0.0;
    for (int i = 0; i < n; ++i) {
        double u = a[i + i * n];
        if (u < 0.0) {
            sign = -sign;
            u = -u;
        }
        logdet += std::log(u);
    }
    return sign * std::exp(logdet);
}

// For complex input the sign is the product of u_ii / |u_ii|, |u| being
// hypot of the parts.
cdouble finish(const cdouble* a, int n, const Pivots& pivots) {
    cdouble sign{static_cast<double>(pivots.parity_sign(n)), 0.0};
    double logdet = 0.0;
    for (int i = 0; i < n; ++i) {
        const cdouble u = a[i + i * n];
        const double size = std::hypot(u.real(), u.imag());
        sign = mul(sign, cdouble{u.real() / size, u.imag() / size});
        logdet += std::log(size);
    }
    return mul(sign, cdouble{std::exp(logdet), 0.0});
}

template <typename T>
std::optional<T> determinant_of(T* columns, int order) {
    Pivots pivots;
    switch (factor(columns, order, pivots)) {
        case Factored::tiny_pivot:
            return std::nullopt;
        case Factored::singular:
            return T{0.0};  // numpy: sign 0 and log-determinant -inf
        case Factored::regular:
            break;
    }
    return finish(columns, order, pivots);
}

inline bool finite(double x) { return std::isfinite(x); }
inline bool finite(cdouble z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

template <typename T>
std::optional<T> determinant_of_view(const StridedMatrix<T>& m) {
    if (m.order < 0 || m.order > kMaxOrder) return std::nullopt;
    const int n = static_cast<int>(m.order);
    T columns[kMaxOrder * kMaxOrder];
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const T value = m(i, j);
            if (!finite(value)) return std::nullopt;
            columns[i + j * n] = value;
        }
    }
    return determinant_of(columns, n);
}

}  // namespace

std::optional<double> determinant(const StridedMatrix<double>& m) {
    return determinant_of_view(m);
}

std::optional<std::complex<double>> determinant(const StridedMatrix<std::complex<double>>& m) {
    return determinant_of_view(m);
}

namespace detail {

std::optional<double> determinant_of_columns(double* columns, int order) {
    return determinant_of(columns, order);
}

std::optional<std::complex<double>> determinant_of_columns(std::complex<double>* columns,
                                                           int order) {
    return determinant_of(columns, order);
}

}  // namespace detail
}  // namespace velmora::kernels
