// Determinants as np.linalg.det gives them, one at a time or as the table of
// principal minors that velmora.orlisk.det_minors returns: for an order x
// order matrix, 2^order complex64 entries, entry m the determinant of the
// rows and columns of subset m, entry 0 (the empty subset) 0. Item k of the
// matrix belongs to subset m when bit (order - 1 - k) of m is set, so the
// first row goes with the most significant bit.
#pragma once

#include <complex>
#include <optional>
#include <vector>

#include "kernels/rate_result.h"
#include "kernels/strided_view.h"

namespace velmora::kernels {

// The determinant of a column-major copy (element (i, j) at
// columns[i + j * order], order <= kMaxOrder), which the call may overwrite:
// the LU reproduction where it reproduces numpy's LAPACK at this order, else
// numpy's own loop. Nothing for a non-finite entry, where the LU cannot vouch
// for its result (see lu_determinant.h), or where numpy's loop did not run.
std::optional<double> numpy_determinant(double* columns, int order, const NumpyMath& math);
std::optional<std::complex<double>> numpy_determinant(std::complex<double>* columns, int order,
                                                      const NumpyMath& math);
// The same on a copy whose entries the caller knows to be finite: no scan
// for them.
std::optional<double> numpy_determinant_of_finite(double* columns, int order, const NumpyMath& math);
std::optional<std::complex<double>> numpy_determinant_of_finite(std::complex<double>* columns, int order,
                                                                const NumpyMath& math);

// One determinant per subset, each as numpy_determinant gives it (the
// subsets of orders numpy's loop computes go to it a subset size at a time,
// in stacks of bounded size, with math.between_chunks between stacks), and
// rounded to complex64 as numpy's element assignment does: each part to the
// nearest float, imaginary part +0.0 for real input. A determinant beyond
// the float range becomes infinite and raises the overflow flag, as numpy's
// cast warns.
//
// `table` must hold 2^order entries. Returns false, with the table partly
// written, where a determinant gives nothing; the caller then keeps numpy.
bool determinant_table(const StridedMatrix<double>& m, const NumpyMath& math,
                       std::complex<float>* table);
bool determinant_table(const StridedMatrix<std::complex<double>>& m, const NumpyMath& math,
                       std::complex<float>* table);

// The same table from shared eliminations: the determinant of a subset is
// that of the subset without its last item times the last item's Schur
// complement pivot, and each Schur complement is one rank-one update of its
// parent's, so the whole table costs about as much as a few determinants.
// There is no pivoting, which is sound for Hermitian positive-definite input
// only (the covariances velmora builds are, for a positive semi-definite
// Sigma): the eliminations of a Hermitian matrix read its upper triangle
// alone, with real pivots, and a matrix that is Hermitian only to rounding
// (a @ a^H from a matrix product) counts its departure into the error
// bounds; any other matrix is eliminated in full. Returns false when a
// pivot is not a positive real to within rounding, i.e. the matrix is not
// positive definite.
//
// These determinants differ from LAPACK's in the last bits of the double
// value (another order of operations, a product of pivots where numpy takes
// exp(sum log |u_ii|)), and their imaginary parts, where numpy's are
// rounding noise, are zero or other noise. Neither shows in a complex64
// entry whose real part is far from a float rounding boundary and whose
// noise is far below the float precision; every other subset is listed in
// `uncertain` (a determinant that is an odd integer above 2^24 lies on a
// boundary, so integer-valued matrices list many). The caller replaces
// those entries by numpy_determinant's. What the noise still changes is
// numpy's floating-point flags on later arithmetic (an underflow in a
// product of two noise parts, say), so the table suits callers that ignore
// underflow.
bool determinant_table_by_elimination(const StridedMatrix<double>& m, const NumpyMath& math,
                                      std::complex<float>* table, std::vector<unsigned>& uncertain);
bool determinant_table_by_elimination(const StridedMatrix<std::complex<double>>& m,
                                      const NumpyMath& math, std::complex<float>* table,
                                      std::vector<unsigned>& uncertain);

// Replaces the entries of `subsets` by numpy_determinant's; false where one
// gives nothing.
bool redo_entries(const StridedMatrix<double>& m, const NumpyMath& math,
                  const std::vector<unsigned>& subsets, std::complex<float>* table);
bool redo_entries(const StridedMatrix<std::complex<double>>& m, const NumpyMath& math,
                  const std::vector<unsigned>& subsets, std::complex<float>* table);

}  // namespace velmora::kernels
