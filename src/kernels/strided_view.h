// Read-only views over caller memory. Strides count elements, not bytes, and
// may be negative, so a numpy buffer of any layout (a column of a matrix, a
// transposed or reversed array, every other element) is read in place.
#pragma once

#include <cstddef>

namespace velmora::kernels {

template <typename T>
struct StridedVector {
    using value_type = T;
    const T* data = nullptr;
    std::ptrdiff_t size = 0;
    std::ptrdiff_t stride = 1;

    const T& operator[](std::ptrdiff_t i) const { return data[i * stride]; }
};

// An order x order matrix: element (i, j) is data[i * row_stride + j * col_stride].
// A C-ordered numpy array has strides (order, 1); its transpose (1, order).
template <typename T>
struct StridedMatrix {
    using value_type = T;
    const T* data = nullptr;
    std::ptrdiff_t order = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 1;

    const T& operator()(std::ptrdiff_t i, std::ptrdiff_t j) const {
        return data[i * row_stride + j * col_stride];
    }
};

}  // namespace velmora::kernels
