// The table of principal-minor determinants that velmora.orlisk.det_minors
// returns: for an order x order matrix, 2^order complex64 entries, entry m
// the determinant of the rows and columns of subset m, entry 0 (the empty
// subset) 0. Item k of the matrix belongs to subset m when bit
// (order - 1 - k) of m is set, so the first row goes with the most
// significant bit.
#pragma once

#include <complex>

#include "kernels/lu_determinant.h"
#include "kernels/strided_view.h"

namespace velmora::kernels {

// One determinant per subset, each computed as np.linalg.det computes it
// (see lu_determinant.h) and rounded to complex64 as numpy's element
// assignment does: each part to the nearest float, imaginary part +0.0 for
// real input. A determinant beyond the float range becomes infinite and
// raises the overflow flag, as numpy's cast warns.
//
// `table` must hold 2^order entries. Returns false, with the table partly
// written, where determinant() gives nothing for a submatrix (order above
// kMaxOrder, a non-finite entry, a tiny pivot); the caller then keeps numpy.
bool determinant_table(const StridedMatrix<double>& m, LuRounding rounding,
                       std::complex<float>* table);
bool determinant_table(const StridedMatrix<std::complex<double>>& m, LuRounding rounding,
                       std::complex<float>* table);

// The same table from shared eliminations: the determinant of a subset is
// that of the subset without its last item times the last item's Schur
// complement pivot, and each Schur complement is one rank-one update of its
// parent's, so the whole table costs about as much as a few determinants.
// There is no pivoting, which is sound for Hermitian positive-definite input
// only (the covariances velmora builds are, for a positive semi-definite
// Sigma). Returns false when a pivot is not a positive real to within
// rounding, i.e. the matrix is not positive definite; the caller then uses
// determinant_table. Real parts agree with numpy's to the float rounding;
// imaginary parts that are rounding noise (a Hermitian matrix has a real
// determinant) carry different noise from LAPACK's.
bool determinant_table_by_elimination(const StridedMatrix<double>& m,
                                      std::complex<float>* table);
bool determinant_table_by_elimination(const StridedMatrix<std::complex<double>>& m,
                                      std::complex<float>* table);

}  // namespace velmora::kernels
