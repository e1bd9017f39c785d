#include "kernels/fp_flags.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <xmmintrin.h>
#define VELMORA_SSE_FLAGS 1
#endif

namespace velmora::kernels {

namespace {

#if VELMORA_SSE_FLAGS
// The x87 status word and MXCSR keep the exception flags at the bits that
// glibc's FE_* constants name.
unsigned x87_flags() {
    unsigned short status;
    __asm__ volatile("fnstsw %0" : "=am"(status));
    return status & kFpWatchedFlags;
}
#endif

}  // namespace

void clear_fp_flags() { std::feclearexcept(kFpWatchedFlags); }

int raised_fp_flags() { return std::fetestexcept(kFpWatchedFlags); }

FpFlagWatch::FpFlagWatch() {
    std::fegetexceptflag(&saved_, kFpWatchedFlags);
#if VELMORA_SSE_FLAGS
    x87_clear_ = x87_flags() == 0;
    if (x87_clear_) {
        const unsigned csr = _mm_getcsr();
        sse_saved_ = csr & kFpWatchedFlags;
        _mm_setcsr(csr & ~static_cast<unsigned>(kFpWatchedFlags));
        return;
    }
#endif
    std::feclearexcept(kFpWatchedFlags);
}

FpFlagWatch::~FpFlagWatch() {
#if VELMORA_SSE_FLAGS
    if (x87_clear_ && x87_flags() == 0) {
        _mm_setcsr((_mm_getcsr() & ~static_cast<unsigned>(kFpWatchedFlags)) | sse_saved_);
        return;
    }
#endif
    std::fesetexceptflag(&saved_, kFpWatchedFlags);
}

int FpFlagWatch::raised() const { return std::fetestexcept(kFpWatchedFlags); }

}  // namespace velmora::kernels
