#include "kernels/hermitian_factor.h"

#include <algorithm>
#include <cmath>

namespace velmora::kernels {

namespace {

// The column of each row's first nonzero entry in the lower triangle. A
// Cholesky factor keeps this envelope (row k of L is zero left of it), so
// the sums below start there: a diagonal or banded form costs O(n^2).
std::vector<std::size_t> envelope(const std::vector<Complex>& a, std::size_t n) {
    std::vector<std::size_t> first(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t j = 0;
        while (j < k && a[k * n + j] == 0.0) ++j;
        first[k] = j;
    }
    return first;
}

// sum_{i < col} L_ri conj(L_ci): the part of entry (row, col) already
// taken out, over the columns where both rows may be nonzero.
Complex taken(const std::vector<Complex>& lower, std::size_t n, std::size_t row, std::size_t col, std::size_t from) {
    Complex sum = 0.0;
    for (std::size_t i = from; i < col; ++i) sum += lower[row * n + i] * std::conj(lower[col * n + i]);
    return sum;
}

// Fills row k of the factor left of the diagonal and returns what is left
// of the diagonal entry, a_kk less the squared row: both factorisations
// differ only in what they make of that remainder.
double eliminate_row(const std::vector<Complex>& a, std::size_t n, const std::vector<std::size_t>& first,
                     std::size_t k, std::vector<Complex>& lower) {
    for (std::size_t j = first[k]; j < k; ++j)
        lower[k * n + j] =
            (a[k * n + j] - taken(lower, n, k, j, std::max(first[k], first[j]))) / lower[j * n + j].real();
    double remainder = a[k * n + k].real();
    for (std::size_t j = first[k]; j < k; ++j) remainder -= std::norm(lower[k * n + j]);
    return remainder;
}

}  // namespace

void factor_unit_shifted(const std::vector<Complex>& e, std::size_t n, std::vector<Complex>& lower,
                         std::vector<double>& pivot_excess) {
    lower.assign(n * n, 0.0);
    pivot_excess.assign(n, 0.0);
    const std::vector<std::size_t> first = envelope(e, n);
    for (std::size_t k = 0; k < n; ++k) {
        pivot_excess[k] = std::max(eliminate_row(e, n, first, k, lower), 0.0);
        lower[k * n + k] = std::sqrt(1.0 + pivot_excess[k]);
    }
}

bool factor_positive_definite(const std::vector<Complex>& a, std::size_t n, std::vector<Complex>& lower) {
    lower.assign(n * n, 0.0);
    const std::vector<std::size_t> first = envelope(a, n);
    for (std::size_t k = 0; k < n; ++k) {
        const double pivot = eliminate_row(a, n, first, k, lower);
        if (!(pivot > 0.0)) return false;
        lower[k * n + k] = std::sqrt(pivot);
    }
    return true;
}

void solve_lower(const std::vector<Complex>& lower, std::size_t n, Complex* b) {
    for (std::size_t k = 0; k < n; ++k) {
        Complex sum = b[k];
        for (std::size_t j = 0; j < k; ++j) sum -= lower[k * n + j] * b[j];
        b[k] = sum / lower[k * n + k].real();
    }
}

void solve_lower_adjoint(const std::vector<Complex>& lower, std::size_t n, Complex* b) {
    for (std::size_t k = n; k-- > 0;) {
        Complex sum = b[k];
        for (std::size_t j = k + 1; j < n; ++j) sum -= std::conj(lower[j * n + k]) * b[j];
        b[k] = sum / lower[k * n + k].real();
    }
}

void inverse_from_factor(const std::vector<Complex>& lower, std::size_t n, std::vector<Complex>& inverse) {
    // W = L^-1 (lower triangular), then A^-1 = W^H W, one triangle of it:
    // about n^3 / 3 products instead of the n^3 of n full solves.
    std::vector<Complex> w(n * n, 0.0);
    for (std::size_t c = 0; c < n; ++c) {
        w[c * n + c] = 1.0 / lower[c * n + c].real();
        for (std::size_t r = c + 1; r < n; ++r) {
            Complex sum = 0.0;
            for (std::size_t k = c; k < r; ++k) sum -= lower[r * n + k] * w[k * n + c];
            w[r * n + c] = sum / lower[r * n + r].real();
        }
    }
    inverse.assign(n * n, 0.0);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c <= r; ++c) {
            Complex sum = 0.0;
            for (std::size_t k = r; k < n; ++k) sum += std::conj(w[k * n + r]) * w[k * n + c];
            inverse[r * n + c] = sum;
            inverse[c * n + r] = std::conj(sum);
        }
}

}  // namespace velmora::kernels
