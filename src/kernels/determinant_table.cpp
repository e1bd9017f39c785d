#include "kernels/determinant_table.h"

#include <cmath>
#include <cstddef>
#include <memory>

#include "kernels/array_arithmetic.h"
#include "kernels/fp_requirements.h"
#include "kernels/kernel_limits.h"
#include "kernels/scratch.h"

namespace velmora::kernels {

namespace {

template <typename T>
bool all_finite(const StridedMatrix<T>& m) {
    for (std::ptrdiff_t i = 0; i < m.order; ++i) {
        for (std::ptrdiff_t j = 0; j < m.order; ++j) {
            if (!is_finite(m(i, j))) return false;
        }
    }
    return true;
}

template <typename T>
bool lu_table(const StridedMatrix<T>& m, LuRounding rounding, cfloat* table) {
    if (m.order < 0 || m.order > kMaxOrder || !all_finite(m)) return false;
    const int n = static_cast<int>(m.order);
    table[0] = cfloat{0.0f, 0.0f};
    Scratch<T, kMaxOrder * kMaxOrder> columns;
    int items[kMaxOrder];
    for (unsigned subset = 1; subset < (1u << n); ++subset) {
        // The rows a boolean mask selects, in their order in the matrix.
        int k = 0;
        for (int item = 0; item < n; ++item) {
            if (subset & (1u << (n - 1 - item))) items[k++] = item;
        }
        for (int c = 0; c < k; ++c) {
            for (int r = 0; r < k; ++r) columns[r + c * k] = m(items[r], items[c]);
        }
        const auto det = detail::determinant_of_columns(columns.data(), k, rounding);
        if (!det) return false;
        table[subset] = to_complex64(*det);
    }
    return true;
}

inline double reciprocal(double a) { return 1.0 / a; }
inline cdouble reciprocal(cdouble a) {
    const double scale = a.real() * a.real() + a.imag() * a.imag();
    return {a.real() / scale, -a.imag() / scale};
}
// A positive-definite matrix has real positive pivots; a Hermitian one
// carries rounding noise in their imaginary parts.
inline bool positive_pivot(double p) { return p > 0.0 && std::isfinite(p); }
inline bool positive_pivot(cdouble p) {
    return p.real() > 0.0 && std::isfinite(p.real()) &&
           std::fabs(p.imag()) <= p.real() * 0x1p-20;  // exact scaling, as ldexp
}

// Depth-first over subsets in increasing item order. Level t holds the
// Schur complement, over the items after the last chosen one, of the
// submatrix of the t chosen items, and the determinant of that submatrix.
template <typename T>
class Eliminator {
public:
    Eliminator(const StridedMatrix<T>& m, cfloat* table)
        : n_(static_cast<int>(m.order)), table_(table) {
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) level_[0][i][j] = m(i, j);
        }
    }

    bool run() {
        table_[0] = cfloat{0.0f, 0.0f};
        return extend(0, -1, T{1.0}, 0u);
    }

private:
    bool extend(int depth, int last, T det, unsigned subset) {
        const auto& s = level_[depth];
        for (int item = last + 1; item < n_; ++item) {
            const T pivot = s[item][item];
            if (!positive_pivot(pivot)) return false;
            const T det_with = times(det, pivot);
            const unsigned subset_with = subset | (1u << (n_ - 1 - item));
            table_[subset_with] = to_complex64(det_with);
            if (item + 1 < n_) {
                auto& next = level_[depth + 1];
                const T inv = reciprocal(pivot);
                for (int a = item + 1; a < n_; ++a) {
                    const T factor = times(s[a][item], inv);
                    for (int b = item + 1; b < n_; ++b)
                        next[a][b] = minus(s[a][b], times(factor, s[item][b]));
                }
                if (!extend(depth + 1, item, det_with, subset_with)) return false;
            }
        }
        return true;
    }

    int n_;
    cfloat* table_;
    Scratch<T[kMaxOrder][kMaxOrder], kMaxOrder> level_;
};

template <typename T>
bool elimination_table(const StridedMatrix<T>& m, cfloat* table) {
    if (m.order < 0 || m.order > kMaxOrder || !all_finite(m)) return false;
    // About 64 KiB for complex input: kept off the stack.
    auto eliminator = std::make_unique<Eliminator<T>>(m, table);
    return eliminator->run();
}

}  // namespace

bool determinant_table(const StridedMatrix<double>& m, LuRounding rounding, cfloat* table) {
    return lu_table(m, rounding, table);
}

bool determinant_table(const StridedMatrix<cdouble>& m, LuRounding rounding, cfloat* table) {
    return lu_table(m, rounding, table);
}

bool determinant_table_by_elimination(const StridedMatrix<double>& m, cfloat* table) {
    return elimination_table(m, table);
}

bool determinant_table_by_elimination(const StridedMatrix<cdouble>& m, cfloat* table) {
    return elimination_table(m, table);
}

}  // namespace velmora::kernels
