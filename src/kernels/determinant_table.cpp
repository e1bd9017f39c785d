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
// The levels are n x n blocks of `levels`, element (a, b) of level t at
// levels[(t * n + a) * n + b].
template <typename T>
class Eliminator {
public:
    Eliminator(const StridedMatrix<T>& m, cfloat* table, T* levels)
        : n_(static_cast<int>(m.order)), table_(table), levels_(levels) {
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) level(0)[i * n_ + j] = m(i, j);
        }
    }

    bool run() {
        table_[0] = cfloat{0.0f, 0.0f};
        return extend(0, -1, T{1.0}, 0u);
    }

private:
    T* level(int depth) { return levels_ + static_cast<std::ptrdiff_t>(depth) * n_ * n_; }

    bool extend(int depth, int last, T det, unsigned subset) {
        const T* s = level(depth);
        for (int item = last + 1; item < n_; ++item) {
            const T* pivot_row = s + item * n_;
            const T pivot = pivot_row[item];
            if (!positive_pivot(pivot)) return false;
            const T det_with = times(det, pivot);
            const unsigned subset_with = subset | (1u << (n_ - 1 - item));
            table_[subset_with] = to_complex64(det_with);
            if (item + 1 < n_) {
                T* next = level(depth + 1);
                const T inv = reciprocal(pivot);
                for (int a = item + 1; a < n_; ++a) {
                    const T* row = s + a * n_;
                    T* next_row = next + a * n_;
                    const T factor = times(row[item], inv);
                    for (int b = item + 1; b < n_; ++b)
                        next_row[b] = minus(row[b], times(factor, pivot_row[b]));
                }
                if (!extend(depth + 1, item, det_with, subset_with)) return false;
            }
        }
        return true;
    }

    int n_;
    cfloat* table_;
    T* levels_;
};

// Levels of orders up to this fit on the stack (about 12 KiB for complex
// input); larger tables take theirs from the heap.
constexpr int kStackLevelsOrder = 9;

template <typename T>
bool elimination_table(const StridedMatrix<T>& m, cfloat* table) {
    if (m.order < 0 || m.order > kMaxOrder || !all_finite(m)) return false;
    const auto n = static_cast<std::size_t>(m.order);
    Scratch<T, kStackLevelsOrder * kStackLevelsOrder * kStackLevelsOrder> stack_levels;
    std::unique_ptr<T[]> heap_levels;
    T* levels = stack_levels.data();
    if (m.order > kStackLevelsOrder) {
        heap_levels.reset(new T[n * n * n]);
        levels = heap_levels.get();
    }
    return Eliminator<T>(m, table, levels).run();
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
