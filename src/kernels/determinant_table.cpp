#include "kernels/determinant_table.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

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

int members(unsigned subset) {
    int count = 0;
    for (; subset != 0; subset &= subset - 1) ++count;
    return count;
}

// The submatrix of subset m as a boolean mask selects it (rows and columns
// in their order in the matrix), column-major; returns its order.
template <typename T>
int gather(const StridedMatrix<T>& m, unsigned subset, T* columns) {
    const int n = static_cast<int>(m.order);
    int items[kMaxOrder];
    int k = 0;
    for (int item = 0; item < n; ++item) {
        if (subset & (1u << (n - 1 - item))) items[k++] = item;
    }
    for (int c = 0; c < k; ++c) {
        for (int r = 0; r < k; ++r) columns[r + c * k] = m(items[r], items[c]);
    }
    return k;
}

bool run_loop(const NumpyMath& math, const double* matrices, std::ptrdiff_t count, int order,
              double* dets) {
    return math.det_loop.real != nullptr && math.det_loop.real(matrices, count, order, dets);
}
bool run_loop(const NumpyMath& math, const cdouble* matrices, std::ptrdiff_t count, int order,
              cdouble* dets) {
    return math.det_loop.complex != nullptr && math.det_loop.complex(matrices, count, order, dets);
}

template <typename T>
std::optional<T> finite_determinant_by_route(T* columns, int order, const NumpyMath& math) {
    if (order == 0) return T{1.0};  // numpy's determinant of an empty matrix
    if (lu_reproduces(math.lu, order)) return detail::determinant_of_finite_columns(columns, order, math.lu);
    T det;
    if (!run_loop(math, columns, 1, order, &det)) return std::nullopt;
    return det;
}

template <typename T>
std::optional<T> determinant_by_route(T* columns, int order, const NumpyMath& math) {
    for (int k = 0; k < order * order; ++k) {
        if (!is_finite(columns[k])) return std::nullopt;
    }
    return finite_determinant_by_route(columns, order, math);
}

// A long table hands control back this often (about a millisecond of work).
constexpr unsigned kSubsetsPerPause = 4096;
// numpy's loop gets stacks of at most this size: a few hundred kilobytes
// bound the memory whatever the order, and keep a stack in the caches.
constexpr std::size_t kStackBytes = 256 * 1024;
constexpr std::size_t kStackMatrices = 4096;

// Every subset of `size` members through numpy's loop, in stacks.
template <typename T>
bool stacked_size(const StridedMatrix<T>& m, int size, const NumpyMath& math, cfloat* table) {
    const int n = static_cast<int>(m.order);
    const std::size_t per_matrix = static_cast<std::size_t>(size) * size;
    const std::size_t capacity =
        std::max<std::size_t>(1, std::min(kStackMatrices, kStackBytes / (per_matrix * sizeof(T))));
    std::vector<T> stack(capacity * per_matrix), dets(capacity);
    std::vector<unsigned> subsets(capacity);
    std::size_t count = 0;
    const auto flush = [&] {
        if (!run_loop(math, stack.data(), static_cast<std::ptrdiff_t>(count), size, dets.data()))
            return false;
        for (std::size_t i = 0; i < count; ++i) table[subsets[i]] = to_complex64(dets[i]);
        count = 0;
        math.between_chunks();
        return true;
    };
    for (unsigned subset = 1; subset < (1u << n); ++subset) {
        if (members(subset) != size) continue;
        gather(m, subset, stack.data() + count * per_matrix);
        subsets[count++] = subset;
        if (count == capacity && !flush()) return false;
    }
    return count == 0 || flush();
}

// The LU kernel of each subset size where the LU reproduces numpy's,
// applied to every subset of those sizes, depth-first over subsets in
// increasing item order with the chosen items on a stack; the matrix is
// copied once into column-major order for the kernels to read.
template <typename T>
class LuTable {
public:
    LuTable(const StridedMatrix<T>& m, const NumpyMath& math, cfloat* table)
        : n_(static_cast<int>(m.order)), math_(math), table_(table) {
        for (int j = 0; j < n_; ++j) {
            for (int i = 0; i < n_; ++i) columns_[i + j * n_] = m(i, j);
        }
        for (int size = 0; size <= kMaxOrder; ++size)
            kernels_[size] = size <= n_ ? detail::submatrix_determinant<T>(size, math.lu) : nullptr;
    }

    // False where a determinant gives nothing.
    bool run() { return extend(0, 0, 0u); }

    bool reproduced(int size) const { return kernels_[size] != nullptr; }

private:
    bool extend(int depth, int first, unsigned subset) {
        // The LU reproduces numpy's up to some order: the larger subsets
        // are left to numpy's loop.
        const auto kernel = kernels_[depth + 1];
        if (kernel == nullptr) return true;
        for (int item = first; item < n_; ++item) {
            items_[depth] = item;
            const unsigned subset_with = subset | (1u << (n_ - 1 - item));
            const auto det = kernel(columns_.data(), n_, items_);
            if (!det) return false;
            table_[subset_with] = to_complex64(*det);
            if (++done_ % kSubsetsPerPause == 0) math_.between_chunks();
            if (depth + 1 < n_ && !extend(depth + 1, item + 1, subset_with)) return false;
        }
        return true;
    }

    int n_;
    const NumpyMath& math_;
    cfloat* table_;
    Scratch<T, kMaxOrder * kMaxOrder> columns_;
    detail::SubmatrixDeterminant<T> kernels_[kMaxOrder + 1];
    int items_[kMaxOrder];
    unsigned done_ = 0;
};

template <typename T>
bool exact_table(const StridedMatrix<T>& m, const NumpyMath& math, cfloat* table) {
    if (m.order < 0 || m.order > kMaxOrder || !all_finite(m)) return false;
    const int n = static_cast<int>(m.order);
    table[0] = cfloat{0.0f, 0.0f};
    LuTable<T> lu(m, math, table);
    if (!lu.run()) return false;
    for (int size = 1; size <= n; ++size) {
        if (!lu.reproduced(size) && !stacked_size(m, size, math, table)) return false;
    }
    return true;
}

template <typename T>
bool redo(const StridedMatrix<T>& m, const NumpyMath& math, const std::vector<unsigned>& subsets,
          cfloat* table) {
    Scratch<T, kMaxOrder * kMaxOrder> columns;
    for (unsigned subset : subsets) {
        const int k = gather(m, subset, columns.data());
        const auto det = determinant_by_route(columns.data(), k, math);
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
// A positive-definite matrix has real positive pivots; the full
// eliminations of a matrix that is not Hermitian to rounding carry rounding
// noise in their imaginary parts.
inline bool positive_pivot(double p) { return p > 0.0 && std::isfinite(p); }
inline bool positive_pivot(cdouble p) {
    return p.real() > 0.0 && std::isfinite(p.real()) &&
           std::fabs(p.imag()) <= p.real() * 0x1p-20;  // exact scaling, as ldexp
}

inline double imag_part(double) { return 0.0; }
inline double imag_part(cdouble z) { return z.imag(); }
inline double conjugate(double x) { return x; }
inline cdouble conjugate(cdouble z) { return {z.real(), -z.imag()}; }
inline double scaled(double x, double by) { return x * by; }
inline cdouble scaled(cdouble z, double by) { return {z.real() * by, z.imag() * by}; }

// How far m lies from the Hermitian matrix that its upper triangle and the
// real parts of its diagonal define, relative to the diagonal: the largest
// |m_ij - conj(m_ji)| / sqrt(m_ii m_jj), the modulus bounded by the sum of
// the parts' moduli, with |Im m_ii| / m_ii for the diagonal. A covariance
// formed as a @ a^H by a matrix product is Hermitian to rounding only.
// Infinite where a diagonal entry is not a positive finite real.
template <typename T>
double departure_from_hermitian(const StridedMatrix<T>& m, const double* diagonal) {
    const int n = static_cast<int>(m.order);
    double scale[kMaxOrder];
    double worst = 0.0;
    for (int i = 0; i < n; ++i) {
        if (!positive_pivot(diagonal[i])) return HUGE_VAL;
        scale[i] = 1.0 / std::sqrt(diagonal[i]);
        worst = std::max(worst, std::fabs(imag_part(m(i, i))) * scale[i] * scale[i]);
    }
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            const T gap = minus(m(i, j), conjugate(m(j, i)));
            worst = std::max(worst, (std::fabs(real_part(gap)) + std::fabs(imag_part(gap))) *
                                        scale[i] * scale[j]);
        }
    }
    return worst;
}

// How far, relative to the determinant, this table's value and numpy's may
// each lie from the exact one, with a wide margin: the eliminations'
// rounding grows with the order and with the cancellation in the pivots
// (`growth`, the largest ratio of an item's diagonal entry to its pivot),
// and numpy's exp(sum log |u_ii|) with the sizes of the logarithms
// (`log2_sizes`, a bound on the sum of |log2 u_ii|). The eliminations read
// the upper triangle alone, so the matrix's `departure` from the Hermitian
// one it defines acts as rounding made before the first step. The
// coefficients of the two terms depend on the order alone, and a table
// takes them from here once per order.
class ErrorBound {
public:
    ErrorBound(int largest_order, double departure) {
        constexpr double kUnit = 0x1p-53;
        for (int order = 1; order <= largest_order; ++order) {
            per_growth_[order] = (kUnit + departure) * (64.0 * order * order);
            per_log2_size_[order] = kUnit * (4.0 * (order + 1));
        }
    }
    double operator()(int order, double growth, double log2_sizes) const {
        return per_growth_[order] * growth + per_log2_size_[order] * log2_sizes;
    }

private:
    double per_growth_[kMaxOrder + 1];
    double per_log2_size_[kMaxOrder + 1];
};

// |ilogb(p)| of a positive normal double, read from its bits (ilogb is a
// call into the C library, once per subset here).
double binary_exponent_size(double p) {
    std::uint64_t bits;
    std::memcpy(&bits, &p, sizeof bits);
    const int exponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
    return exponent < 0 ? -exponent : exponent;
}

// Whether every value within `bound` (relative) of x rounds to the float
// that x rounds to, and that float is normal.
bool float_rounding_is_stable(double x, double bound) {
    const float f = static_cast<float>(x);
    if (!(std::fabs(f) >= FLT_MIN && std::fabs(f) <= FLT_MAX)) return false;
    const double margin = std::fabs(x) * bound;
    return static_cast<float>(x - margin) == f && static_cast<float>(x + margin) == f;
}

// Noise far below the float precision changes none of the bits the
// amounts are made of (see violation_amounts.h). numpy's determinant of a
// Hermitian matrix is real but for such noise, within the same bound.
constexpr double kLargestCertainBound = 0x1p-30;
bool certain(double det, double bound) {
    return bound <= kLargestCertainBound && float_rounding_is_stable(det, bound);
}
bool certain(cdouble det, double bound) {
    return certain(det.real(), bound) && std::fabs(det.imag()) <= bound * std::fabs(det.real());
}

// A matrix further than this from Hermitian takes the full eliminations:
// its departure would leave too few entries certain.
constexpr double kLargestDeparture = 0x1p-44;

// How the eliminations read the matrix. A Hermitian one (to within its
// departure) has Hermitian Schur complements: only their upper triangles
// are formed, and the pivots and determinants are real. Any other matrix
// has its Schur complements formed in full, with complex pivots.
enum class Elimination { upper_triangle, full };

// Depth-first over subsets in increasing item order. Level t holds the
// Schur complement, over the items after the last chosen one, of the
// submatrix of the t chosen items, and the determinant of that submatrix.
// The levels are n x n blocks of `levels`, element (a, b) of level t at
// levels[(t * n + a) * n + b]. A positive kOrder is the order, known at
// compile time so that the loops are compiled for it; 0 takes it from m.
template <typename T, int kOrder, Elimination kElimination>
class Eliminator {
    static constexpr bool kUpper = kElimination == Elimination::upper_triangle;
    using Pivot = std::conditional_t<kUpper, double, T>;

public:
    Eliminator(const StridedMatrix<T>& m, const double* diagonal, double departure,
               const NumpyMath& math, cfloat* table, T* levels, std::vector<unsigned>& uncertain)
        : n_(static_cast<int>(m.order)), bound_(n_, kUpper ? departure : 0.0), math_(math),
          table_(table), levels_(levels), uncertain_(uncertain) {
        for (int i = 0; i < n(); ++i) {
            diagonal_[i] = diagonal[i];
            for (int j = kUpper ? i : 0; j < n(); ++j) level(0)[i * n() + j] = m(i, j);
        }
    }

    bool run() {
        table_[0] = cfloat{0.0f, 0.0f};
        return extend(0, -1, Pivot{1.0}, 1.0, 0.0, 0u);
    }

private:
    int n() const { return kOrder > 0 ? kOrder : n_; }
    T* level(int depth) { return levels_ + static_cast<std::ptrdiff_t>(depth) * n() * n(); }

    static Pivot pivot_of(const T& entry) {
        if constexpr (kUpper) {
            return real_part(entry);
        } else {
            return entry;
        }
    }

    // Entry (a, item) of level s times the pivot's reciprocal; in the upper
    // triangle it is the conjugate of entry (item, a).
    T factor_of(const T* s, int a, int item, Pivot inv) const {
        if constexpr (kUpper) {
            return scaled(conjugate(s[item * n() + a]), inv);
        } else {
            return times(s[a * n() + item], inv);
        }
    }

    bool extend(int depth, int last, Pivot det, double growth, double log2_sizes, unsigned subset) {
        const T* s = level(depth);
        for (int item = last + 1; item < n(); ++item) {
            const T* pivot_row = s + item * n();
            const Pivot pivot = pivot_of(pivot_row[item]);
            if (!positive_pivot(pivot)) return false;
            const Pivot det_with = times(det, pivot);
            const double growth_with = std::max(growth, diagonal_[item] / real_part(pivot));
            const double sizes_with = log2_sizes + binary_exponent_size(real_part(pivot)) + 1.0;
            const unsigned subset_with = subset | (1u << (n() - 1 - item));
            table_[subset_with] = to_complex64(det_with);
            if (!certain(det_with, bound_(depth + 1, growth_with, sizes_with)))
                uncertain_.push_back(subset_with);
            if (--until_pause_ == 0) {
                until_pause_ = kSubsetsPerPause;
                math_.between_chunks();
            }
            if (item + 1 < n()) {
                T* next = level(depth + 1);
                const Pivot inv = reciprocal(pivot);
                for (int a = item + 1; a < n(); ++a) {
                    const T* row = s + a * n();
                    T* next_row = next + a * n();
                    const T factor = factor_of(s, a, item, inv);
                    for (int b = kUpper ? a : item + 1; b < n(); ++b)
                        next_row[b] = minus(row[b], times(factor, pivot_row[b]));
                }
                if (!extend(depth + 1, item, det_with, growth_with, sizes_with, subset_with))
                    return false;
            }
        }
        return true;
    }

    int n_;
    ErrorBound bound_;
    const NumpyMath& math_;
    cfloat* table_;
    T* levels_;
    std::vector<unsigned>& uncertain_;
    double diagonal_[kMaxOrder];
    unsigned until_pause_ = kSubsetsPerPause;
};

// Levels of orders up to this fit on the stack (about 12 KiB for complex
// input), and each of these orders has an eliminator of its own; larger
// tables take their levels from the heap.
constexpr int kStackLevelsOrder = 9;

template <Elimination kElimination, typename T, int kOrder = 1>
bool eliminate(const StridedMatrix<T>& m, const double* diagonal, double departure,
               const NumpyMath& math, cfloat* table, T* levels, std::vector<unsigned>& uncertain) {
    if constexpr (kOrder > kStackLevelsOrder) {
        return Eliminator<T, 0, kElimination>(m, diagonal, departure, math, table, levels, uncertain)
            .run();
    } else {
        if (m.order == kOrder) {
            return Eliminator<T, kOrder, kElimination>(m, diagonal, departure, math, table, levels,
                                                       uncertain)
                .run();
        }
        return eliminate<kElimination, T, kOrder + 1>(m, diagonal, departure, math, table, levels,
                                                      uncertain);
    }
}

template <typename T>
bool elimination_table(const StridedMatrix<T>& m, const NumpyMath& math, cfloat* table,
                       std::vector<unsigned>& uncertain) {
    if (m.order < 0 || m.order > kMaxOrder || !all_finite(m)) return false;
    const auto n = static_cast<std::size_t>(m.order);
    double diagonal[kMaxOrder];
    for (std::size_t i = 0; i < n; ++i) diagonal[i] = real_part(m(i, i));
    const double departure = departure_from_hermitian(m, diagonal);
    Scratch<T, kStackLevelsOrder * kStackLevelsOrder * kStackLevelsOrder> stack_levels;
    std::unique_ptr<T[]> heap_levels;
    T* levels = stack_levels.data();
    if (m.order > kStackLevelsOrder) {
        heap_levels.reset(new T[n * n * n]);
        levels = heap_levels.get();
    }
    uncertain.clear();
    if (departure <= kLargestDeparture) {
        return eliminate<Elimination::upper_triangle>(m, diagonal, departure, math, table, levels,
                                                      uncertain);
    }
    return eliminate<Elimination::full>(m, diagonal, departure, math, table, levels, uncertain);
}

}  // namespace

std::optional<double> numpy_determinant(double* columns, int order, const NumpyMath& math) {
    return determinant_by_route(columns, order, math);
}

std::optional<cdouble> numpy_determinant(cdouble* columns, int order, const NumpyMath& math) {
    return determinant_by_route(columns, order, math);
}

std::optional<double> numpy_determinant_of_finite(double* columns, int order, const NumpyMath& math) {
    return finite_determinant_by_route(columns, order, math);
}

std::optional<cdouble> numpy_determinant_of_finite(cdouble* columns, int order, const NumpyMath& math) {
    return finite_determinant_by_route(columns, order, math);
}

bool determinant_table(const StridedMatrix<double>& m, const NumpyMath& math, cfloat* table) {
    return exact_table(m, math, table);
}

bool determinant_table(const StridedMatrix<cdouble>& m, const NumpyMath& math, cfloat* table) {
    return exact_table(m, math, table);
}

bool determinant_table_by_elimination(const StridedMatrix<double>& m, const NumpyMath& math,
                                      cfloat* table, std::vector<unsigned>& uncertain) {
    return elimination_table(m, math, table, uncertain);
}

bool determinant_table_by_elimination(const StridedMatrix<cdouble>& m, const NumpyMath& math,
                                      cfloat* table, std::vector<unsigned>& uncertain) {
    return elimination_table(m, math, table, uncertain);
}

bool redo_entries(const StridedMatrix<double>& m, const NumpyMath& math,
                  const std::vector<unsigned>& subsets, cfloat* table) {
    return redo(m, math, subsets, table);
}

bool redo_entries(const StridedMatrix<cdouble>& m, const NumpyMath& math,
                  const std::vector<unsigned>& subsets, cfloat* table) {
    return redo(m, math, subsets, table);
}

}  // namespace velmora::kernels
