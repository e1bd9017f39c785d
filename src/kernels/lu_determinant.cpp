#include "kernels/lu_determinant.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <array>
#include <cstring>
#include <utility>

#include "kernels/always_inline.h"
#include "kernels/array_arithmetic.h"
#include "kernels/fp_requirements.h"
#include "kernels/kernel_limits.h"
#include "kernels/scratch.h"

namespace velmora::kernels {

namespace {

// tiny_pivot and imaginary_reciprocal: steps whose result depends on the
// LAPACK build, which the kernels do not vouch for.
enum class Factored { regular, singular, tiny_pivot, imaginary_reciprocal };

// Row pivots of the factor: row[j] is the row exchanged with row j at step j.
struct Pivots {
    int row[kMaxOrder];

    // numpy's sign: -1 for an odd number of steps that exchanged rows.
    int parity_sign(int order) const {
        int swaps = 0;
        for (int j = 0; j < order; ++j) swaps += row[j] != j;
        return swaps % 2 ? -1 : 1;
    }
};

// The unblocked factorisation (getf2) works on the matrix column by column.
// Column j first receives the row exchanges of the earlier steps; its part
// above the diagonal is solved against the unit lower factor; its part from
// the diagonal down loses the products of the factor's rows with that
// solution (a matrix-vector product with alpha = -1); then the largest entry
// on or below the diagonal becomes the pivot, rows j and pivot are exchanged
// in columns 0..j, and the entries below the diagonal are multiplied by the
// pivot's reciprocal (LAPACK scales by the reciprocal, it does not divide).
//
// Element (i, k) of the working matrix is a[i + k * n]; x is column j.

// Real, above the diagonal: u_ij = a_ij - (l_i0 u_0j + ... ), the inner
// product formed first. OpenBLAS's strided dot product keeps two partial
// sums over blocks of four (products rounded, added in pairs) and adds the
// remainder to the first: with fused multiply-adds in the AVX-512 build,
// product by product in the AVX2 one.
template <LuRounding rounding>
VELMORA_ALWAYS_INLINE double dot_above(const double* a, int n, int i, const double* x) {
    if (rounding == LuRounding::plain) {
        double dot = 0.0;
        for (int k = 0; k < i; ++k) dot += a[i + k * n] * x[k];
        return dot;
    }
    double first = 0.0;
    double second = 0.0;
    int k = 0;
    for (; k + 4 <= i; k += 4) {
        first += x[k] * a[i + k * n] + x[k + 2] * a[i + (k + 2) * n];
        second += x[k + 1] * a[i + (k + 1) * n] + x[k + 3] * a[i + (k + 3) * n];
    }
    for (; k < i; ++k) {
        first = rounding == LuRounding::openblas_avx512 ? std::fma(x[k], a[i + k * n], first)
                                                        : first + x[k] * a[i + k * n];
    }
    return first + second;
}

// Real, on and below the diagonal, rows j..n-1 against columns 0..j-1.
// OpenBLAS's matrix-vector kernel takes the rows in blocks of four, each
// block updated once per group of four columns, then two, then one; the
// last (n - j) mod 4 rows get one inner product each. The AVX-512 kernel
// fuses along each group and each remaining row; the AVX2 kernel sums a
// group of four as two fused pairs, (l0 x0 + l2 x2) + (l1 x1 + l3 x3), and
// rounds every other product on its own.
template <LuRounding rounding>
VELMORA_ALWAYS_INLINE void update_below(double* a, int n, int j, double* x) {
    const auto l = [&](int i, int k) { return a[i + k * n]; };
    if (rounding == LuRounding::plain) {
        for (int i = j; i < n; ++i) {
            double dot = 0.0;
            for (int k = 0; k < j; ++k) dot += l(i, k) * x[k];
            x[i] -= dot;
        }
        return;
    }
    const int rows = n - j;
    const int blocked_end = j + (rows - rows % 4);
    const bool avx512 = rounding == LuRounding::openblas_avx512;
    for (int i = j; i < blocked_end; ++i) {
        double y = x[i];
        int c = 0;
        for (; c + 4 <= j; c += 4) {
            if (avx512) {
                y -= std::fma(l(i, c + 3), x[c + 3],
                              std::fma(l(i, c + 2), x[c + 2],
                                       std::fma(l(i, c), x[c], l(i, c + 1) * x[c + 1])));
            } else {
                y -= std::fma(l(i, c + 2), x[c + 2], l(i, c) * x[c]) +
                     std::fma(l(i, c + 3), x[c + 3], l(i, c + 1) * x[c + 1]);
            }
        }
        if (j & 2) {
            y -= avx512 ? std::fma(l(i, c), x[c], l(i, c + 1) * x[c + 1])
                        : l(i, c) * x[c] + l(i, c + 1) * x[c + 1];
            c += 2;
        }
        if (j & 1) y -= l(i, c) * x[c];
        x[i] = y;
    }
    for (int i = blocked_end; i < n; ++i) {
        double dot = 0.0;
        for (int k = 0; k < j; ++k) dot = avx512 ? std::fma(l(i, k), x[k], dot) : dot + l(i, k) * x[k];
        x[i] -= dot;
    }
}

// Complex, above the diagonal: a triangular solve that subtracts one
// product at a time (an axpy per solved entry), not an inner product; only
// the AVX-512 axpy fuses.
template <LuRounding rounding>
VELMORA_ALWAYS_INLINE void solve_above(const cdouble* a, int n, int j, cdouble* x) {
    for (int i = 0; i < j; ++i) {
        const cdouble alpha{-x[i].real(), -x[i].imag()};
        for (int k = i + 1; k < j; ++k) {
            const cdouble& l = a[k + i * n];
            x[k] =
                plus(x[k], rounding == LuRounding::openblas_avx512 ? times_fused(alpha, l)
                                                                   : times(alpha, l));
        }
    }
}

// Complex, on and below the diagonal. OpenBLAS's blocked rows sum
// re*re, im*re, re*im and im*im in four fused chains per group of columns
// and combine them at the end of each group (both builds); the remaining
// rows take fused products in the AVX-512 build and plain ones in the AVX2
// build. Each sum enters as y + alpha * sum with alpha = -1 + 0i, whose
// products decide the signs of zero parts, and the first column, with no
// columns to its left, is left as it is.
template <LuRounding rounding>
VELMORA_ALWAYS_INLINE void update_below(cdouble* a, int n, int j, cdouble* x) {
    constexpr cdouble kMinusOne{-1.0, 0.0};
    if (j == 0) return;
    const auto l = [&](int i, int k) { return a[i + k * n]; };
    if (rounding == LuRounding::plain) {
        for (int i = j; i < n; ++i) {
            cdouble dot{0.0, 0.0};
            for (int k = 0; k < j; ++k) dot = plus(dot, times(l(i, k), x[k]));
            x[i] = minus(x[i], dot);
        }
        return;
    }
    const auto group = [&](int i, int first, int count) {
        const cdouble a0 = l(i, first);
        const cdouble x0 = x[first];
        double rr = a0.real() * x0.real();
        double ir = a0.imag() * x0.real();
        double ri = a0.real() * x0.imag();
        double ii = a0.imag() * x0.imag();
        for (int c = first + 1; c < first + count; ++c) {
            const cdouble ac = l(i, c);
            rr = std::fma(ac.real(), x[c].real(), rr);
            ir = std::fma(ac.imag(), x[c].real(), ir);
            ri = std::fma(ac.real(), x[c].imag(), ri);
            ii = std::fma(ac.imag(), x[c].imag(), ii);
        }
        return cdouble{rr - ii, ir + ri};
    };
    const int rows = n - j;
    const int blocked_end = j + (rows - rows % 4);
    for (int i = j; i < blocked_end; ++i) {
        cdouble sum{0.0, 0.0};
        int c = 0;
        for (; c + 4 <= j; c += 4) sum = plus(sum, group(i, c, 4));
        if (j & 2) {
            sum = plus(sum, group(i, c, 2));
            c += 2;
        }
        if (j & 1) sum = plus(sum, group(i, c, 1));
        x[i] = plus(x[i], times(kMinusOne, sum));
    }
    for (int i = blocked_end; i < n; ++i) {
        cdouble dot{0.0, 0.0};
        for (int k = 0; k < j; ++k) {
            dot = plus(dot, rounding == LuRounding::openblas_avx512 ? times_fused(l(i, k), x[k])
                                                                    : times(l(i, k), x[k]));
        }
        x[i] = plus(x[i], times(kMinusOne, dot));
    }
}

VELMORA_ALWAYS_INLINE void apply_earlier_swaps(double* x, int j, const Pivots& pivots) {
    for (int i = 0; i < j; ++i) {
        if (pivots.row[i] != i) std::swap(x[i], x[pivots.row[i]]);
    }
}
VELMORA_ALWAYS_INLINE void apply_earlier_swaps(cdouble* x, int j, const Pivots& pivots) {
    for (int i = 0; i < j; ++i) {
        if (pivots.row[i] != i) std::swap(x[i], x[pivots.row[i]]);
    }
}

template <typename T>
VELMORA_ALWAYS_INLINE void swap_rows(T* a, int n, int j, int p) {
    for (int k = 0; k <= j; ++k) std::swap(a[j + k * n], a[p + k * n]);
}

template <LuRounding rounding>
VELMORA_ALWAYS_INLINE Factored factor(double* a, int n, Pivots& pivots) {
    bool singular = false;
    // Unrolled in full where the order is known, so that every loop and
    // index of each column is compiled for it.
#pragma GCC unroll 16
    for (int j = 0; j < n; ++j) {
        double* x = a + j * n;
        apply_earlier_swaps(x, j, pivots);
        for (int i = 1; i < j; ++i) x[i] -= dot_above<rounding>(a, n, i, x);
        update_below<rounding>(a, n, j, x);
        int p = j;
        double largest = std::fabs(x[j]);
        for (int i = j + 1; i < n; ++i) {
            const double size = std::fabs(x[i]);
            if (size > largest) p = i, largest = size;
        }
        pivots.row[j] = p;
        const double pivot = x[p];
        if (pivot == 0.0) {
            singular = true;  // LAPACK notes the first zero pivot and goes on
            continue;
        }
        if (std::fabs(pivot) < DBL_MIN) return Factored::tiny_pivot;
        if (p != j) swap_rows(a, n, j, p);
        if (j + 1 == n) break;  // nothing below the last pivot to scale
        const double reciprocal = 1.0 / pivot;
        for (int i = j + 1; i < n; ++i) x[i] *= reciprocal;
    }
    return singular ? Factored::singular : Factored::regular;
}

// The complex pivot is the entry of largest |re| + |im| (BLAS's izamax),
// and its reciprocal is formed with Smith's scaling, as zgetf2 does.
template <LuRounding rounding>
VELMORA_ALWAYS_INLINE Factored factor(cdouble* a, int n, Pivots& pivots) {
    const auto size1 = [](cdouble z) { return std::fabs(z.real()) + std::fabs(z.imag()); };
    bool singular = false;
    // Unrolled in full where the order is known, so that every loop and
    // index of each column is compiled for it.
#pragma GCC unroll 16
    for (int j = 0; j < n; ++j) {
        cdouble* x = a + j * n;
        apply_earlier_swaps(x, j, pivots);
        solve_above<rounding>(a, n, j, x);
        update_below<rounding>(a, n, j, x);
        int p = j;
        double largest = size1(x[j]);
        for (int i = j + 1; i < n; ++i) {
            const double size = size1(x[i]);
            if (size > largest) p = i, largest = size;
        }
        pivots.row[j] = p;
        const double pr = x[p].real();
        const double pi = x[p].imag();
        if (pr == 0.0 && pi == 0.0) {
            singular = true;
            continue;
        }
        if (std::fabs(pr) < DBL_MIN && std::fabs(pi) < DBL_MIN) return Factored::tiny_pivot;
        if (p != j) swap_rows(a, n, j, p);
        if (j + 1 == n) break;  // nothing below the last pivot to scale
        cdouble reciprocal;
        if (std::fabs(pr) >= std::fabs(pi)) {
            const double ratio = pi / pr;
            const double den = 1.0 / (pr * (1.0 + ratio * ratio));
            reciprocal = {den, -ratio * den};
        } else {
            const double ratio = pr / pi;
            const double den = 1.0 / (pi * (1.0 + ratio * ratio));
            reciprocal = {ratio * den, -den};
        }
        // A reciprocal without real part (a pivot whose real part is 0 or
        // negligible) takes a scaling path of its own in OpenBLAS's complex
        // scal, which differs between versions: 0.3.27's makes the real part
        // of every entry beyond the single-precision range NaN, on the
        // entries after the last full block of eight.
        if (reciprocal.real() == 0.0) return Factored::imaginary_reciprocal;
        for (int i = j + 1; i < n; ++i) x[i] = times(reciprocal, x[i]);
    }
    return singular ? Factored::singular : Factored::regular;
}

// numpy's finish: sign * exp(sum of log|u_ii|), the sign carrying the row
// exchanges and the signs of the diagonal.
VELMORA_ALWAYS_INLINE double finish(const double* a, int n, const Pivots& pivots) {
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

// For complex input the sign is the product of u_ii / |u_ii|, with |u| the
// C library's hypot (numpy's npy_cabs), and the product written out plainly.
VELMORA_ALWAYS_INLINE cdouble finish(const cdouble* a, int n, const Pivots& pivots) {
    cdouble sign{static_cast<double>(pivots.parity_sign(n)), 0.0};
    double logdet = 0.0;
    for (int i = 0; i < n; ++i) {
        const cdouble u = a[i + i * n];
        const double size = std::hypot(u.real(), u.imag());
        sign = times(sign, cdouble{u.real() / size, u.imag() / size});
        logdet += std::log(size);
    }
    return times(sign, cdouble{std::exp(logdet), 0.0});
}

// The factorisation and numpy's finish of a matrix with finite entries.
// Inlined into one kernel per order and rounding, so that every loop is
// compiled for its trip count; the operations are the same at every order.
template <LuRounding rounding, typename T>
VELMORA_ALWAYS_INLINE std::optional<T> factor_and_finish(T* columns, int order) {
    Pivots pivots;
    switch (factor<rounding>(columns, order, pivots)) {
        case Factored::tiny_pivot:
        case Factored::imaginary_reciprocal:
            return std::nullopt;
        case Factored::singular:
            return T{0.0};  // numpy: sign 0 times exp(-inf)
        case Factored::regular:
            break;
    }
    return finish(columns, order, pivots);
}

// The submatrix is copied into a working matrix of its own order, then
// factored; both loops are compiled for the order.
template <LuRounding rounding, int order, typename T>
std::optional<T> determinant_of_order(const T* columns, int stride, const int* items) {
    Scratch<T, order * order + 1> work;  // + 1: order 0 has an empty matrix
    for (int c = 0; c < order; ++c) {
        const T* column = columns + static_cast<std::ptrdiff_t>(items[c]) * stride;
        for (int r = 0; r < order; ++r) work[r + c * order] = column[items[r]];
    }
    return factor_and_finish<rounding>(work.data(), order);
}

template <LuRounding rounding, typename T>
std::optional<T> determinant_of_any_order(T* columns, int order) {
    return factor_and_finish<rounding>(columns, order);
}

template <typename T, LuRounding rounding, int... orders>
constexpr std::array<detail::SubmatrixDeterminant<T>, sizeof...(orders)> kernels_of_orders(
    std::integer_sequence<int, orders...>) {
    return {&determinant_of_order<rounding, orders, T>...};
}

// One kernel per order up to kLuReproducedOrder, for each rounding (the
// rounding a template argument, so that the inner loops carry no test per
// product).
template <typename T, LuRounding rounding>
constexpr auto kKernelsOfOrder =
    kernels_of_orders<T, rounding>(std::make_integer_sequence<int, kLuReproducedOrder + 1>{});

template <int... items>
constexpr std::array<int, sizeof...(items)> items_of(std::integer_sequence<int, items...>) {
    return {items...};
}
// The whole matrix as a submatrix, for the kernels.
constexpr auto kItemsInOrder = items_of(std::make_integer_sequence<int, kLuReproducedOrder>{});

template <typename T>
detail::SubmatrixDeterminant<T> kernel_of(int order, LuRounding rounding) {
    if (order < 0 || !lu_reproduces(rounding, order)) return nullptr;
    switch (rounding) {
        case LuRounding::openblas_avx2:
            return kKernelsOfOrder<T, LuRounding::openblas_avx2>[order];
        case LuRounding::openblas_avx512:
            return kKernelsOfOrder<T, LuRounding::openblas_avx512>[order];
        case LuRounding::plain:
        case LuRounding::unknown:  // order 1 at most: the entry itself
            return kKernelsOfOrder<T, LuRounding::plain>[order];
    }
    return nullptr;
}

template <typename T>
std::optional<T> determinant_of_finite(T* columns, int order, LuRounding rounding) {
    if (const auto kernel = kernel_of<T>(order, rounding)) {
        return kernel(columns, order, kItemsInOrder.data());
    }
    // Orders the LU does not reproduce bit for bit, factored all the same.
    switch (rounding) {
        case LuRounding::plain:
            return determinant_of_any_order<LuRounding::plain>(columns, order);
        case LuRounding::openblas_avx2:
            return determinant_of_any_order<LuRounding::openblas_avx2>(columns, order);
        case LuRounding::openblas_avx512:
            return determinant_of_any_order<LuRounding::openblas_avx512>(columns, order);
        case LuRounding::unknown:
            break;
    }
    return std::nullopt;
}

template <typename T>
std::optional<T> determinant_of(T* columns, int order, LuRounding rounding) {
    for (int k = 0; k < order * order; ++k) {
        if (!is_finite(columns[k])) return std::nullopt;
    }
    return determinant_of_finite(columns, order, rounding);
}

template <typename T>
std::optional<T> determinant_of_view(const StridedMatrix<T>& m, LuRounding rounding) {
    if (m.order < 0 || m.order > kMaxOrder) return std::nullopt;
    const int n = static_cast<int>(m.order);
    Scratch<T, kMaxOrder * kMaxOrder> columns;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) columns[i + j * n] = m(i, j);
    }
    return determinant_of(columns.data(), n, rounding);
}

}  // namespace

namespace {

constexpr int kProbeOrders[] = {2, 3, 5, 6, 8, 9};

// A fixed value in [-1, 1) for each (probe, row, column, part).
double probe_value(int index, int i, int j, int part) {
    std::uint64_t z = static_cast<std::uint64_t>(((index * 32 + i) * 32 + j) * 2 + part + 1);
    z *= 0x9E3779B97F4A7C15ull;
    z ^= z >> 31;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 29;
    return static_cast<double>(z >> 11) * 0x1p-52 - 1.0;
}

bool probe_is_hermitian(int index) { return index % 2 == 1; }

}  // namespace

LuProbe lu_probe(int index) {
    return {kProbeOrders[(index / 4) % 6], (index / 2) % 2 == 1};
}

std::complex<double> lu_probe_entry(int index, int i, int j) {
    const LuProbe probe = lu_probe(index);
    const auto value = [&](int r, int c, int part) {
        return part == 1 && !probe.complex_entries ? 0.0 : probe_value(index, r, c, part);
    };
    if (!probe_is_hermitian(index)) return {value(i, j, 0), value(i, j, 1)};
    // Diagonally dominant with a real diagonal: positive definite.
    if (i == j) return {probe.order + value(i, i, 0), 0.0};
    if (i < j) return {value(i, j, 0), value(i, j, 1)};
    return {value(j, i, 0), -value(j, i, 1)};
}

std::optional<LuRounding> lu_rounding_from_probes(const std::complex<double>* numpy_dets) {
    for (LuRounding rounding :
         {LuRounding::openblas_avx512, LuRounding::openblas_avx2, LuRounding::plain}) {
        bool all = true;
        for (int index = 0; index < kLuProbeCount && all; ++index) {
            const LuProbe probe = lu_probe(index);
            const int n = probe.order;
            std::complex<double> det;
            if (probe.complex_entries) {
                Scratch<cdouble, kMaxOrder * kMaxOrder> columns;
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i) columns[i + j * n] = lu_probe_entry(index, i, j);
                const auto d = determinant_of(columns.data(), n, rounding);
                if (!d) return std::nullopt;
                det = *d;
            } else {
                double columns[kMaxOrder * kMaxOrder];
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i) columns[i + j * n] = lu_probe_entry(index, i, j).real();
                const auto d = determinant_of(columns, n, rounding);
                if (!d) return std::nullopt;
                det = {*d, 0.0};
            }
            // Bit for bit, so that -0.0 and 0.0 count as different.
            all = std::memcmp(&det, &numpy_dets[index], sizeof det) == 0;
        }
        if (all) return rounding;
    }
    return std::nullopt;
}

std::optional<double> determinant(const StridedMatrix<double>& m, LuRounding rounding) {
    return determinant_of_view(m, rounding);
}

std::optional<std::complex<double>> determinant(const StridedMatrix<std::complex<double>>& m,
                                                LuRounding rounding) {
    return determinant_of_view(m, rounding);
}

namespace detail {

std::optional<double> determinant_of_finite_columns(double* columns, int order, LuRounding rounding) {
    return determinant_of_finite(columns, order, rounding);
}

std::optional<std::complex<double>> determinant_of_finite_columns(std::complex<double>* columns, int order,
                                                                  LuRounding rounding) {
    return determinant_of_finite(columns, order, rounding);
}

template <typename T>
SubmatrixDeterminant<T> submatrix_determinant(int order, LuRounding rounding) {
    return kernel_of<T>(order, rounding);
}

template SubmatrixDeterminant<double> submatrix_determinant<double>(int, LuRounding);
template SubmatrixDeterminant<cdouble> submatrix_determinant<cdouble>(int, LuRounding);

}  // namespace detail
}  // namespace velmora::kernels
