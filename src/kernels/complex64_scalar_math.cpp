#include "kernels/complex64_scalar_math.h"

#include <cmath>

#include "kernels/fp_requirements.h"

namespace velmora::kernels::complex64_scalar {

using cfloat = std::complex<float>;

cfloat log2(cfloat z) {
    // numpy's NPY_LOG2Ef.
    constexpr float kLog2e = 1.442695040888963407359924681001892137F;
#if defined(__GNUC__)
    // The C library's clogf itself: its real part is computed with care near
    // |z| = 1 and is not log(hypot(re, im)) rounded; C++ standard libraries
    // other than libstdc++ do not call it for std::log.
    __complex__ float c;
    __real__ c = z.real();
    __imag__ c = z.imag();
    c = __builtin_clogf(c);
    const float re = __real__ c;
    const float im = __imag__ c;
#else
    const std::complex<float> l = std::log(z);
    const float re = l.real();
    const float im = l.imag();
#endif
    return {re * kLog2e, im * kLog2e};
}

}  // namespace velmora::kernels::complex64_scalar
