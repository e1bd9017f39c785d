// Determinants computed the way np.linalg.det computes them.
//
// numpy hands the matrix to LAPACK's getrf (LU with partial row pivoting)
// and then forms sign * exp(sum log|u_ii|) from the factor's diagonal, so
// even det([[2, 1], [1, 4]]) comes out as 7.000000000000001. The kernels
// factor in getrf's unblocked column order (each column is brought up to
// date from the columns left of it, then its pivot is chosen and it is
// scaled by the pivot's reciprocal) and finish as numpy does. LAPACK
// libraries differ among themselves in how their inner products round, so
// the factor can differ from the library's by an ulp; the determinant then
// matches numpy's to about one ulp.
#pragma once

#include <complex>
#include <optional>

#include "kernels/strided_view.h"

namespace velmora::kernels {

// Nothing when the result cannot be vouched for: an order above kMaxOrder,
// a non-finite entry, or a pivot that is nonzero but below the smallest
// normal double (LAPACK's handling of such a pivot is library-specific). An
// exactly singular matrix gives 0, as with numpy; an empty one gives 1.
std::optional<double> determinant(const StridedMatrix<double>& m);
std::optional<std::complex<double>> determinant(const StridedMatrix<std::complex<double>>& m);

namespace detail {

// The same on a column-major copy that the call overwrites: element (i, j)
// at columns[i + j * order]. Entries must be finite; order <= kMaxOrder.
std::optional<double> determinant_of_columns(double* columns, int order);
std::optional<std::complex<double>> determinant_of_columns(std::complex<double>* columns,
                                                           int order);

}  // namespace detail
}  // namespace velmora::kernels
