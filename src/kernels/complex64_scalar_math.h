// numpy's arithmetic on complex64 scalars (np.complex64 values taken out of
// an array), as numpy 2 computes it:
//  - a product in single precision, each part rounded after each operation
//    and never fused: (ar*br - ai*bi, ar*bi + ai*br);
//  - a quotient by numpy's complex divide loop, Smith's method in single
//    precision;
//  - np.log2 as the C library's clogf with both parts then multiplied by
//    log2(e) rounded to float;
//  - a sum part by part in single precision.
// Checked bit for bit against numpy 2.4 on random operands.
#pragma once

#include <complex>

namespace velmora::kernels::complex64_scalar {

std::complex<float> add(std::complex<float> a, std::complex<float> b);
std::complex<float> multiply(std::complex<float> a, std::complex<float> b);
std::complex<float> divide(std::complex<float> a, std::complex<float> b);
std::complex<float> log2(std::complex<float> z);

}  // namespace velmora::kernels::complex64_scalar
