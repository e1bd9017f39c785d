// Cholesky factors of the Hermitian positive-definite forms of the best-rate
// search (row-major n x n, complex; real problems carry zero imaginary parts).
//
// The forms there are I + E with E positive semidefinite: their pivots are at
// least 1, so the factor keeps each pivot less one, p_k, and log det(I + E) is
// the sum of log1p(p_k): no cancellation however small E is, and each term is
// the information the k-th row adds to the rows before it.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace velmora::kernels {

using Complex = std::complex<double>;

// Factors I + E (E Hermitian positive semidefinite, only its lower triangle
// read) as L L^H. `lower` receives L below the diagonal (its diagonal holds
// sqrt(1 + p_k)), `pivot_excess` the p_k (rounding below 0 clipped to 0).
void factor_unit_shifted(const std::vector<Complex>& e, std::size_t n, std::vector<Complex>& lower,
                         std::vector<double>& pivot_excess);

// Factors a Hermitian positive-definite A as L L^H; false when a pivot is not
// positive (A not positive definite to working precision).
bool factor_positive_definite(const std::vector<Complex>& a, std::size_t n, std::vector<Complex>& lower);

// Solves L y = b in place (L lower triangular with its diagonal).
void solve_lower(const std::vector<Complex>& lower, std::size_t n, Complex* b);

// Solves L^H y = b in place.
void solve_lower_adjoint(const std::vector<Complex>& lower, std::size_t n, Complex* b);

// A^-1 from the factor of A (full Hermitian matrix, row-major).
void inverse_from_factor(const std::vector<Complex>& lower, std::size_t n, std::vector<Complex>& inverse);

}  // namespace velmora::kernels
