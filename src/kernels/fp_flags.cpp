#include "kernels/fp_flags.h"

namespace velmora::kernels {

void clear_fp_flags() { std::feclearexcept(kFpWatchedFlags); }

int raised_fp_flags() { return std::fetestexcept(kFpWatchedFlags); }

FpFlagWatch::FpFlagWatch() {
    std::fegetexceptflag(&saved_, kFpWatchedFlags);
    std::feclearexcept(kFpWatchedFlags);
}

FpFlagWatch::~FpFlagWatch() { std::fesetexceptflag(&saved_, kFpWatchedFlags); }

int FpFlagWatch::raised() const { return std::fetestexcept(kFpWatchedFlags); }

}  // namespace velmora::kernels
