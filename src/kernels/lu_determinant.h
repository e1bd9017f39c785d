// Determinants computed the way np.linalg.det computes them.
//
// numpy hands the matrix to LAPACK's getrf (LU with partial row pivoting)
// and then forms sign * exp(sum log|u_ii|) from the factor's diagonal, so
// even det([[2, 1], [1, 4]]) comes out as 7.000000000000001. The kernels
// factor in getrf's unblocked column order (each column is brought up to
// date from the columns left of it, then its pivot is chosen and it is
// scaled by the pivot's reciprocal) and finish as numpy does.
//
// How the inner products round depends on the LAPACK library numpy uses,
// which is why the rounding is a parameter. The determinant of a Hermitian
// matrix shows it most: its imaginary part is pure rounding noise, and only
// the library's own order reproduces those bits.
#pragma once

#include <complex>
#include <optional>

#include "kernels/strided_view.h"

namespace velmora::kernels {

enum class LuRounding {
    // Every product rounded on its own and added in index order.
    plain,
    // The order and fused multiply-adds of the x86-64 kernels of OpenBLAS,
    // which numpy's wheels bundle: the build it picks for AVX2 CPUs (Haswell,
    // Zen) and the one for AVX-512 CPUs (SkylakeX and later). Bit for bit
    // with OpenBLAS up to order 9, where its getrf still factors unblocked;
    // larger orders differ in the last bits.
    openblas_avx2,
    openblas_avx512,
    // A LAPACK that no probe matched (or VELMORA_LAPACK_ROUNDING=unknown):
    // nothing is reproduced and every determinant is numpy's own.
    unknown,
};

// Orders up to this are factored unblocked by OpenBLAS's getrf, and there
// the LU's rounding is OpenBLAS's bit for bit. A 1 x 1 factor is the entry
// itself with any LAPACK, and the rest is numpy's own finish, so that order
// is reproduced whatever the rounding.
inline constexpr int kLuReproducedOrder = 9;
inline bool lu_reproduces(LuRounding rounding, int order) {
    return order <= 1 || (rounding != LuRounding::unknown && order <= kLuReproducedOrder);
}

// Matrices whose determinants tell the roundings apart: real and complex,
// general and diagonally dominant Hermitian, of orders that take every path
// of the factorisation. The caller has numpy compute them and keeps the
// rounding that reproduces every one (none: a LAPACK these kernels do not
// know, whose results they cannot vouch for).
inline constexpr int kLuProbeCount = 24;
struct LuProbe {
    int order;
    bool complex_entries;
};
LuProbe lu_probe(int index);
// Entry (i, j) of probe `index`; the imaginary part is 0 for a real probe.
std::complex<double> lu_probe_entry(int index, int i, int j);
std::optional<LuRounding> lu_rounding_from_probes(const std::complex<double>* numpy_dets);

// Nothing when the result cannot be vouched for: an order above kMaxOrder,
// the rounding `unknown` above order 1,
// a non-finite entry, a pivot that is nonzero but below the smallest
// normal double, or a complex pivot whose reciprocal has no real part
// (LAPACK's handling of both is library-specific). An
// exactly singular matrix gives 0, as with numpy; an empty one gives 1.
std::optional<double> determinant(const StridedMatrix<double>& m, LuRounding rounding);
std::optional<std::complex<double>> determinant(const StridedMatrix<std::complex<double>>& m,
                                                LuRounding rounding);

namespace detail {

// The same on a column-major copy that the call may overwrite, whose
// entries are known to be finite (no scan): element (i, j) at
// columns[i + j * order]; order <= kMaxOrder.
std::optional<double> determinant_of_finite_columns(double* columns, int order, LuRounding rounding);
std::optional<std::complex<double>> determinant_of_finite_columns(std::complex<double>* columns, int order,
                                                                  LuRounding rounding);

// The determinant, as determinant_of_finite_columns gives it, of the submatrix of
// rows and columns items[0..order-1] (in increasing order) of a
// column-major matrix whose column c starts at columns[c * stride], its
// entries known to be finite. One kernel per order, compiled for it; null
// where lu_reproduces(rounding, order) is false. A table of many
// determinants of a few orders looks its kernels up once.
template <typename T>
using SubmatrixDeterminant = std::optional<T> (*)(const T* columns, int stride, const int* items);
template <typename T>
SubmatrixDeterminant<T> submatrix_determinant(int order, LuRounding rounding);

}  // namespace detail
}  // namespace velmora::kernels
