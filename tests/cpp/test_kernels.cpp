// Unit tests of the numeric kernels behind the native fast paths. Expected
// values marked "numpy" are what numpy 2.4 with its bundled OpenBLAS gives on
// an x86-64 machine with FMA for the same operands, written as hex floats so
// that a single bit of difference fails.
#include <gtest/gtest.h>

#include <cfenv>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels/array_arithmetic.h"
#include "kernels/complex64_scalar_math.h"
#include "kernels/determinant_table.h"
#include "kernels/fp_flags.h"
#include "kernels/ga_rate.h"
#include "kernels/kernel_limits.h"
#include "kernels/lu_determinant.h"
#include "kernels/pooled_rate.h"
#include "kernels/single_receiver_rate.h"
#include "kernels/violation_amounts.h"

namespace velmora::kernels {
namespace {

using cdouble = std::complex<double>;
using cfloat = std::complex<float>;

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

template <typename T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

std::string hex(double x) {
    char text[40];
    std::snprintf(text, sizeof text, "%a", x);
    return text;
}

template <typename T>
::testing::AssertionResult bit_equal(T got, T want) {
    if (same_bits(got, want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << hex(got) << ", want " << hex(want);
}

template <typename T>
::testing::AssertionResult bit_equal(std::complex<T> got, std::complex<T> want) {
    if (same_bits(got.real(), want.real()) && same_bits(got.imag(), want.imag())) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "got (" << hex(got.real()) << ", " << hex(got.imag()) << "), want ("
           << hex(want.real()) << ", " << hex(want.imag()) << ")";
}

// Distance in units of the last place between two finite floats.
long float_ulps(float a, float b) {
    const auto ordered = [](float x) {
        std::int32_t i;
        std::memcpy(&i, &x, sizeof i);
        return i < 0 ? -static_cast<long>(i & 0x7fffffff) : static_cast<long>(i);
    };
    return std::labs(ordered(a) - ordered(b));
}

template <typename T>
StridedMatrix<T> row_major(const std::vector<T>& m, std::ptrdiff_t n) {
    return {m.data(), n, n, 1};
}

// Raises `flags` at run time (the divisions must not be folded away).
void raise_flags(int flags) {
    volatile double zero = 0.0, one = 1.0, huge = 1e308, tiny = 1e-308;
    volatile double sink;
    if (flags & FE_DIVBYZERO) sink = one / zero;
    if (flags & FE_INVALID) sink = zero / zero;
    if (flags & FE_OVERFLOW) sink = huge * huge;
    if (flags & FE_UNDERFLOW) sink = tiny * tiny;
    (void)sink;
}

// ---------------------------------------------------------------------------
// Floating-point flags

TEST(FpFlagWatch, ReportsFlagsRaisedInsideAndPutsBackTheCallersFlags) {
    clear_fp_flags();
    raise_flags(FE_INVALID);  // the caller's own state before the watch
    {
        FpFlagWatch watch;
        EXPECT_EQ(watch.raised(), 0) << "the watch starts from clear flags";
        raise_flags(FE_DIVBYZERO);
        EXPECT_EQ(watch.raised(), kFpDivideByZero);
        EXPECT_TRUE(watch.trouble());
    }
    EXPECT_EQ(raised_fp_flags(), kFpInvalid);
    clear_fp_flags();
    EXPECT_EQ(raised_fp_flags(), 0);
}

// Flags the caller holds in the x87 unit (long double arithmetic on x86-64)
// are cleared for the watch and put back after it as well.
TEST(FpFlagWatch, PutsBackFlagsOfEitherUnit) {
    clear_fp_flags();
    volatile long double zero = 0.0L;
    volatile long double sink = zero / zero;  // invalid, in the x87 unit on x86-64
    (void)sink;
    {
        FpFlagWatch watch;
        EXPECT_EQ(watch.raised(), 0);
        raise_flags(FE_OVERFLOW);
        EXPECT_EQ(watch.raised(), kFpOverflow);
    }
    EXPECT_EQ(raised_fp_flags(), kFpInvalid);
    clear_fp_flags();
}

// The other way round: the caller's flags in the SSE unit, the x87 unit
// raising inside the watch, which reports it and leaves it clear after.
TEST(FpFlagWatch, ReportsX87FlagsRaisedInsideAndClearsThem) {
    clear_fp_flags();
    raise_flags(FE_OVERFLOW);
    {
        FpFlagWatch watch;
        volatile long double zero = 0.0L;
        volatile long double sink = zero / zero;
        (void)sink;
        EXPECT_EQ(watch.raised(), kFpInvalid);
        EXPECT_TRUE(watch.trouble());
    }
    EXPECT_EQ(raised_fp_flags(), kFpOverflow);
    clear_fp_flags();
}

// finish() reports what the kernel raised (in either unit) and puts the
// caller's flags back at once; what is raised after it is not undone.
TEST(FpFlagWatch, FinishReportsAndPutsBackTheCallersFlagsAtOnce) {
    clear_fp_flags();
    raise_flags(FE_INVALID);
    {
        FpFlagWatch watch;
        raise_flags(FE_DIVBYZERO);
        volatile long double huge = 1e4000L;
        volatile long double sink = huge * huge;  // overflow, in the x87 unit on x86-64
        (void)sink;
        EXPECT_EQ(watch.finish(), kFpDivideByZero | kFpOverflow);
        EXPECT_EQ(raised_fp_flags(), kFpInvalid);
        raise_flags(FE_UNDERFLOW);
    }
    EXPECT_EQ(raised_fp_flags(), kFpInvalid | kFpUnderflow);
    clear_fp_flags();
}

TEST(FpFlagWatch, UnderflowIsReportedButIsNoTrouble) {
    // numpy ignores underflow under its default error settings.
    FpFlagWatch watch;
    raise_flags(FE_UNDERFLOW);
    EXPECT_EQ(watch.raised() & kFpUnderflow, kFpUnderflow);
    EXPECT_FALSE(watch.trouble());
    raise_flags(FE_OVERFLOW);
    EXPECT_TRUE(watch.trouble());
}

// ---------------------------------------------------------------------------
// numpy's element-wise array arithmetic

TEST(ArrayArithmetic, RoundingProbeTellsFusedFromSeparateProducts) {
    // times_conj(a, conj(b)) is the plain product a * b.
    const cdouble right = std::conj(kRoundingProbeRight);
    const cdouble fused = times_conj(kRoundingProbeLeft, right, ArrayRounding::fused);
    const cdouble separate = times_conj(kRoundingProbeLeft, right, ArrayRounding::separate);
    EXPECT_TRUE(bit_equal(fused.real(), -0x1p-54));
    EXPECT_TRUE(bit_equal(separate.real(), 0.0));  // fails if the build contracts a*b - c*d
    EXPECT_EQ(rounding_from_probe(fused), ArrayRounding::fused);
    EXPECT_EQ(rounding_from_probe(separate), ArrayRounding::separate);
    EXPECT_FALSE(rounding_from_probe(cdouble(0x1p-54, 2.0)).has_value());
}

TEST(ArrayArithmetic, SinglePrecisionProductsRoundEachPartToFloat) {
    // (1 + 2^-12)^2 - 1 needs 25 bits: rounded first it is 2^-11, fused it
    // keeps the 2^-24 (a float32 or complex64 channel's outer product).
    const cfloat a{1.0f + 0x1p-12f, 1.0f}, conj_b{1.0f + 0x1p-12f, -1.0f};
    EXPECT_EQ(times_conj(a, conj_b, ArrayRounding::separate).real(), 0x1p-11f);
    EXPECT_EQ(times_conj(a, conj_b, ArrayRounding::fused).real(), 0x1p-11f + 0x1p-24f);
    // A real product is one rounding whatever the mode.
    EXPECT_EQ(times_conj(1.0f + 0x1p-12f, 1.0f + 0x1p-12f, ArrayRounding::fused), 1.0f + 0x1p-11f);
    EXPECT_TRUE(bit_equal(widened(narrowed(cdouble(0.1f, -0.25f))).real(), double(0.1f)));
}

TEST(ArrayArithmetic, RealOperandIsPromotedWithPositiveZeroImaginaryPart) {
    EXPECT_FALSE(std::signbit(plus(cdouble(1.0, -0.0), 1.0).imag()));
    EXPECT_FALSE(std::signbit(plus(2.0, cdouble(1.0, -0.0)).imag()));
    EXPECT_TRUE(std::signbit(plus(cdouble(1.0, -0.0), cdouble(1.0, -0.0)).imag()));
}

TEST(ArrayArithmetic, ComplexMagnitudeIsNumpysScaledFormulaNotHypot) {
    const cdouble h{0.076171875, 0.75};
    // numpy: np.abs(h); the C library's hypot gives 0x1.81f9b304143ddp-1.
    EXPECT_TRUE(bit_equal(magnitude(h, ArrayRounding::fused), 0x1.81f9b304143dcp-1));
    EXPECT_TRUE(bit_equal(std::hypot(h.real(), h.imag()), 0x1.81f9b304143ddp-1))
        << "the example no longer separates the two formulas on this C library";

    struct Case {
        cdouble z;
        double magnitude;
    };
    for (const Case& c : {Case{{-3.0, 4.0}, 5.0}, Case{{0.0, -0.0}, 0.0}, Case{{kInf, kNan}, kInf},
                          Case{{kNan, -kInf}, kInf}, Case{{kNan, 1.0}, kNan},
                          Case{{1.0, kNan}, kNan}, Case{{-kInf, 2.0}, kInf}}) {
        const double got = magnitude(c.z, ArrayRounding::fused);
        if (std::isnan(c.magnitude)) {
            EXPECT_TRUE(std::isnan(got)) << c.z;
        } else {
            EXPECT_EQ(got, c.magnitude) << c.z;
        }
    }
}

TEST(ArrayArithmetic, Complex64AssignmentRoundsEachPartAndOverflowsToInfinity) {
    EXPECT_TRUE(bit_equal(to_complex64(0.1), cfloat(0.1f, 0.0f)));
    volatile double huge = 1e300;  // read at run time, so the conversion is not folded
    FpFlagWatch watch;
    const cfloat z = to_complex64(cdouble(huge, -0x1.fffffffp-1));
    EXPECT_EQ(z.real(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(z.imag(), -1.0f);  // rounded to the nearest float
    EXPECT_TRUE(watch.raised() & kFpOverflow) << "numpy warns: overflow encountered in cast";
}

// ---------------------------------------------------------------------------
// Determinants

// Matrices whose entries C++ and numpy compute to the same doubles.
std::vector<double> spd_matrix(int n) {  // diagonally dominant, no row exchanges
    std::vector<double> m(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) m[i * n + j] = 1.0 / (1.0 + i + 2.0 * j) + (i == j ? 2.0 : 0.0);
    return m;
}
std::vector<double> pivoting_matrix(int n) {  // needs row exchanges from n = 2 on
    std::vector<double> m(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            m[i * n + j] = ((i * 7 + j * 3) % 11) * 0.25 - 1.0 + 1.0 / (2.0 + i + j);
    return m;
}
std::vector<cdouble> hermitian_matrix(int n) {  // Hilbert + I + i * antisymmetric
    std::vector<cdouble> m(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            m[i * n + j] = {1.0 / (1.0 + i + j) + (i == j ? 1.0 : 0.0), (i - j) / (4.0 + i + j)};
    return m;
}
std::vector<cdouble> complex_pivoting_matrix(int n) {
    std::vector<cdouble> m(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            m[i * n + j] = {((i * 5 + j * 2) % 7) * 0.5 - 1.0,
                            ((i * 3 + j * 5) % 5) * 0.25 - 0.5 + 1.0 / (3.0 + i + j)};
    return m;
}

// Uniform in [-0.5, 0.5) from a 32-bit linear congruential generator: exact
// doubles, the same in numpy. Unlike the patterned families above, such
// matrices expose the rounding of short inner products.
std::vector<double> lcg_matrix(int n, std::uint32_t seed) {
    std::vector<double> m(n * n);
    for (double& x : m) {
        seed = 1664525u * seed + 1013904223u;
        x = seed * 0x1p-32 - 0.5;
    }
    return m;
}

enum class Family { spd, pivoting, lcg, hermitian, complex_pivoting };

struct DetCase {
    Family family;
    int order;
    double re, im;  // numpy
    std::uint32_t seed = 0;
    // The OpenBLAS build numpy used: its AVX-512 kernels unless said.
    LuRounding rounding = LuRounding::openblas_avx512;
};

std::string family_name(Family f) {
    switch (f) {
        case Family::spd:
            return "spd";
        case Family::pivoting:
            return "pivoting";
        case Family::lcg:
            return "lcg";
        case Family::hermitian:
            return "hermitian";
        case Family::complex_pivoting:
            return "complex_pivoting";
    }
    return "";
}

class DeterminantMatchesNumpy : public ::testing::TestWithParam<DetCase> {};

// Orders 1 to 9 take every path of the unblocked factorisation: the dot
// products above the diagonal in blocks of four, the rows below it in blocks
// of four against groups of four, two and one columns, and the remainder
// rows. For Hermitian input the imaginary part is pure rounding noise.
TEST_P(DeterminantMatchesNumpy, BitForBit) {
    const DetCase& c = GetParam();
    const int n = c.order;
    if (c.family == Family::spd || c.family == Family::pivoting || c.family == Family::lcg) {
        const auto m = c.family == Family::spd        ? spd_matrix(n)
                       : c.family == Family::pivoting ? pivoting_matrix(n)
                                                      : lcg_matrix(n, c.seed);
        const auto det = determinant(row_major(m, n), c.rounding);
        ASSERT_TRUE(det.has_value());
        EXPECT_TRUE(bit_equal(*det, c.re));
    } else {
        const auto m =
            c.family == Family::hermitian ? hermitian_matrix(n) : complex_pivoting_matrix(n);
        const auto det = determinant(row_major(m, n), c.rounding);
        ASSERT_TRUE(det.has_value());
        EXPECT_TRUE(bit_equal(*det, cdouble(c.re, c.im)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders1To9, DeterminantMatchesNumpy,
    ::testing::Values(
        DetCase{Family::spd, 1, 0x1.8000000000001p+1, 0},
        DetCase{Family::spd, 2, 0x1.a555555555557p+2, 0},
        DetCase{Family::spd, 3, 0x1.bca9420b98312p+3, 0},
        DetCase{Family::spd, 4, 0x1.cde6859318aa6p+4, 0},
        DetCase{Family::spd, 5, 0x1.dbadad320a49ep+5, 0},
        DetCase{Family::spd, 6, 0x1.e735031f8b768p+6, 0},
        DetCase{Family::spd, 7, 0x1.f1265a9335908p+7, 0},
        DetCase{Family::spd, 8, 0x1.f9e92805d954ap+8, 0},
        DetCase{Family::spd, 9, 0x1.00e0a52da52adp+10, 0},
        DetCase{Family::pivoting, 1, -0x1.0000000000000p-1, 0},
        DetCase{Family::pivoting, 2, -0x1.ee38e38e38e38p-1, 0},
        DetCase{Family::pivoting, 3, -0x1.ceb549327104ep-1, 0},
        DetCase{Family::pivoting, 4, -0x1.6041609773795p+3, 0},
        DetCase{Family::pivoting, 5, 0x1.9b4f470290abdp+1, 0},
        DetCase{Family::pivoting, 6, -0x1.16ceae9affbf1p+3, 0},
        DetCase{Family::pivoting, 7, -0x1.5223986938da3p+3, 0},
        DetCase{Family::pivoting, 8, -0x1.949edecb51863p-5, 0},
        DetCase{Family::pivoting, 9, 0x1.2ead0e1d41c65p+0, 0},
        DetCase{Family::lcg, 4, 0x1.670df1d093749p-9, 0, 92},
        DetCase{Family::lcg, 9, -0x1.23016c3f7db9ap-11, 0, 7},
        DetCase{Family::hermitian, 1, 0x1.0000000000000p+1, 0x0.0p+0},
        DetCase{Family::hermitian, 2, 0x1.30369d0369d03p+1, 0x0.0p+0},
        DetCase{Family::hermitian, 3, 0x1.447efdd1a19ccp+1, -0x1.98b1cbf73380dp-57},
        DetCase{Family::hermitian, 4, 0x1.3f038f73bbb62p+1, -0x1.aa06dc08b1884p-57},
        DetCase{Family::hermitian, 5, 0x1.1df1d90091451p+1, -0x1.b52317f88a9efp-57},
        DetCase{Family::hermitian, 6, 0x1.bd82dbba8d28ep+0, 0x1.a56138b6a17e1p-59},
        DetCase{Family::hermitian, 7, 0x1.fb858a4797ea5p-1, 0x1.a9f1c1e5563bcp-55},
        DetCase{Family::hermitian, 8, -0x1.06b609e88644ap-5, 0x1.0f7b6f9d27f1cp-56},
        DetCase{Family::hermitian, 9, -0x1.58e2efa217944p+0, -0x1.58e2efa217944p-56},
        DetCase{Family::complex_pivoting, 1, -0x1.0000000000000p+0, -0x1.5555555555556p-3},
        DetCase{Family::complex_pivoting, 2, 0x1.e666666666665p-1, 0x1.777777777777bp-4},
        DetCase{Family::complex_pivoting, 3, 0x1.eaa810e774ddbp+0, -0x1.8e533df304bf1p-5},
        DetCase{Family::complex_pivoting, 4, -0x1.a4733119dc144p+3, -0x1.4db90e3168179p+3},
        DetCase{Family::complex_pivoting, 5, 0x1.bce1e77eda4f5p+5, 0x1.a1e30acd2d89ep+4},
        DetCase{Family::complex_pivoting, 6, -0x1.c96cb4ea757d1p+7, -0x1.e393b5482fa5bp+5},
        DetCase{Family::complex_pivoting, 7, 0x1.ccb18fa6cf7ffp+9, 0x1.c4009f94b9d6ep+6},
        DetCase{Family::complex_pivoting, 8, -0x1.de768ffaf4923p+5, 0x1.60267ea307f4fp+7},
        DetCase{Family::complex_pivoting, 9, -0x1.1c653be5cf3a2p+0, -0x1.69dad38d54ca1p-1}),
    [](const ::testing::TestParamInfo<DetCase>& info) {
        return family_name(info.param.family) + "_" + std::to_string(info.param.order);
    });

// The same families where numpy's OpenBLAS runs its AVX2 kernels (an AMD
// EPYC): the orders at which the two builds' results differ.
INSTANTIATE_TEST_SUITE_P(
    Avx2Kernels, DeterminantMatchesNumpy,
    ::testing::Values(
        DetCase{Family::spd, 3, 0x1.bca9420b98312p+3, 0, 0, LuRounding::openblas_avx2},
        DetCase{Family::spd, 6, 0x1.e735031f8b768p+6, 0, 0, LuRounding::openblas_avx2},
        DetCase{Family::spd, 8, 0x1.f9e92805d954ap+8, 0, 0, LuRounding::openblas_avx2},
        DetCase{Family::spd, 9, 0x1.00e0a52da52adp+10, 0, 0, LuRounding::openblas_avx2},
        DetCase{Family::pivoting, 3, -0x1.ceb549327104ep-1, 0, 0, LuRounding::openblas_avx2},
        DetCase{Family::pivoting, 6, -0x1.16ceae9affbf1p+3, 0, 0, LuRounding::openblas_avx2},
        DetCase{Family::pivoting, 8, -0x1.949edecb5194dp-5, 0, 0, LuRounding::openblas_avx2},
        DetCase{Family::pivoting, 9, 0x1.2ead0e1d41c76p+0, 0, 0, LuRounding::openblas_avx2},
        DetCase{Family::lcg, 4, 0x1.670df1d093743p-9, 0, 92, LuRounding::openblas_avx2},
        DetCase{Family::lcg, 9, -0x1.23016c3f7db96p-11, 0, 7, LuRounding::openblas_avx2},
        DetCase{Family::hermitian, 2, 0x1.30369d0369d03p+1, 0x0.0p+0, 0, LuRounding::openblas_avx2},
        DetCase{Family::hermitian, 3, 0x1.447efdd1a19ccp+1, -0x1.30369d0369d03p-58, 0, LuRounding::openblas_avx2},
        DetCase{Family::hermitian, 6, 0x1.bd82dbba8d28dp+0, 0x1.384cccc08db7cp-61, 0, LuRounding::openblas_avx2},
        DetCase{Family::hermitian, 8, -0x1.06b609e88644ap-5, 0x1.71a20b5f81c74p-58, 0, LuRounding::openblas_avx2},
        DetCase{Family::hermitian, 9, -0x1.58e2efa217943p+0, -0x1.58e2efa217943p-55, 0, LuRounding::openblas_avx2},
        DetCase{Family::complex_pivoting, 2, 0x1.e666666666665p-1, 0x1.777777777777bp-4, 0, LuRounding::openblas_avx2},
        DetCase{Family::complex_pivoting, 3, 0x1.eaa810e774ddbp+0, -0x1.8e533df304bf1p-5, 0, LuRounding::openblas_avx2},
        DetCase{Family::complex_pivoting, 6, -0x1.c96cb4ea757d1p+7, -0x1.e393b5482fa5fp+5, 0, LuRounding::openblas_avx2},
        DetCase{Family::complex_pivoting, 8, -0x1.de768ffaf4929p+5, 0x1.60267ea307f54p+7, 0, LuRounding::openblas_avx2},
        DetCase{Family::complex_pivoting, 9, -0x1.1c653be5cf3e0p+0, -0x1.69dad38d54b48p-1, 0, LuRounding::openblas_avx2}),
    [](const ::testing::TestParamInfo<DetCase>& info) {
        return family_name(info.param.family) + "_" + std::to_string(info.param.order);
    });

TEST(Determinant, FinishesAsNumpyDoesRatherThanMultiplyingTheDiagonal) {
    const std::vector<double> m{2.0, 1.0, 1.0, 4.0};
    for (LuRounding rounding :
         {LuRounding::plain, LuRounding::openblas_avx2, LuRounding::openblas_avx512}) {
        EXPECT_TRUE(bit_equal(*determinant(row_major(m, 2), rounding), 7.000000000000001));
    }
}

// Each rounding is recognised from the probe determinants it gives itself,
// and a set that no rounding gives (one value a bit off) is refused.
TEST(Determinant, ProbesTellTheRoundingsApart) {
    const LuRounding roundings[] = {LuRounding::plain, LuRounding::openblas_avx2,
                                    LuRounding::openblas_avx512};
    for (LuRounding rounding : roundings) {
        std::vector<cdouble> dets;
        for (int index = 0; index < kLuProbeCount; ++index) {
            const LuProbe probe = lu_probe(index);
            std::vector<cdouble> m;
            for (int i = 0; i < probe.order; ++i)
                for (int j = 0; j < probe.order; ++j) m.push_back(lu_probe_entry(index, i, j));
            if (probe.complex_entries) {
                dets.push_back(*determinant(row_major(m, probe.order), rounding));
            } else {
                std::vector<double> real;
                for (const cdouble& z : m) real.push_back(z.real());
                dets.push_back(*determinant(row_major(real, probe.order), rounding));
            }
        }
        EXPECT_EQ(lu_rounding_from_probes(dets.data()), rounding);
        dets.back() = {std::nextafter(dets.back().real(), 0.0), dets.back().imag()};
        EXPECT_FALSE(lu_rounding_from_probes(dets.data()).has_value());
    }
}

// Between equal candidates the first row stays the pivot (BLAS's i?amax
// takes the first maximum); taking the last one rounds differently here.
TEST(Determinant, TiesInThePivotColumnKeepTheFirstRow) {
    const std::vector<double> real{0.8, 0.6, 0.9, -0.8, 0.6, 0.9, 0.7, 0.6, 0.5};
    EXPECT_TRUE(bit_equal(*determinant(row_major(real, 3), LuRounding::openblas_avx512),
                          -0x1.89374bc6a7ef8p-2));  // numpy
    // |re| + |im| ties between 0.6 - 0.5i and 0.5 + 0.6i.
    const std::vector<cdouble> cplx{{0x1.3333333333334p-1, -0.5},
                                    {0x1.ccccccccccccdp-1, 0x1.999999999999ap-3},
                                    {0x1.3333333333334p-2, 0x1.999999999999ap-3},
                                    {0.5, 0x1.3333333333334p-1},
                                    {0x1.6666666666667p-1, -0x1.999999999999ap-2},
                                    {0x1.999999999999ap-4, -0.5},
                                    {0x1.999999999999ap-2, 0x1.3333333333334p-2},
                                    {0x1.999999999999ap-1, -0.5},
                                    {0.5, 0.0}};
    EXPECT_TRUE(bit_equal(*determinant(row_major(cplx, 3), LuRounding::openblas_avx512),
                          cdouble(0x1.0fdf3b645a1cdp-1, -0x1.b95810624dd2ep-2)));  // numpy
}

// The same logical matrix stored transposed, inside a larger array, and with
// reversed rows and columns must give the same bits as a C-ordered copy.
template <typename T>
void expect_layout_independent(const std::vector<T>& m, int n) {
    const T want = *determinant(row_major(m, n), LuRounding::openblas_avx512);
    std::vector<T> transposed(n * n), padded(n * 2 * (2 * n + 1)), reversed(n * n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            transposed[j * n + i] = m[i * n + j];
            padded[i * (2 * n + 1) + 2 * j] = m[i * n + j];
            reversed[(n - 1 - i) * n + (n - 1 - j)] = m[i * n + j];
        }
    }
    const StridedMatrix<T> views[] = {
        {transposed.data(), n, 1, n},
        {padded.data(), n, 2 * n + 1, 2},
        {reversed.data() + n * n - 1, n, -n, -1},
    };
    for (const auto& view : views) {
        EXPECT_TRUE(bit_equal(*determinant(view, LuRounding::openblas_avx512), want))
            << "strides " << view.row_stride << ", " << view.col_stride;
    }
}

TEST(Determinant, StridedViewsReadTheSameMatrix) {
    expect_layout_independent(pivoting_matrix(6), 6);
    expect_layout_independent(complex_pivoting_matrix(6), 6);
}

TEST(Determinant, SingularAndEmptyMatricesGiveNumpysValues) {
    const std::vector<double> singular{1.0, 2.0, 2.0, 4.0};
    EXPECT_TRUE(bit_equal(*determinant(row_major(singular, 2), LuRounding::openblas_avx512), 0.0));
    const std::vector<cdouble> complex_singular{{1, 1}, {2, 2}, {1, 1}, {2, 2}};
    EXPECT_TRUE(bit_equal(*determinant(row_major(complex_singular, 2), LuRounding::openblas_avx512),
                          cdouble(0.0, 0.0)));
    EXPECT_EQ(*determinant(StridedMatrix<double>{nullptr, 0, 0, 1}, LuRounding::plain), 1.0);
}

TEST(Determinant, RefusesWhatNumpyWouldDecideByItsSpecialValueRules) {
    EXPECT_FALSE(determinant(row_major(std::vector<double>{1.0, kNan, 0.0, 1.0}, 2),
                             LuRounding::openblas_avx512));
    EXPECT_FALSE(determinant(row_major(std::vector<cdouble>{{1.0, kInf}}, 1), LuRounding::plain));
    // A subnormal pivot: LAPACK libraries treat it each their own way.
    EXPECT_FALSE(determinant(row_major(std::vector<double>{1e-310}, 1), LuRounding::openblas_avx512));
    const std::vector<double> big((kMaxOrder + 1) * (kMaxOrder + 1), 1.0);
    EXPECT_FALSE(determinant(row_major(big, kMaxOrder + 1), LuRounding::openblas_avx512));
}

// ---------------------------------------------------------------------------
// Determinant table

NumpyMath lu_math(LuRounding rounding) {
    NumpyMath math;
    math.lu = rounding;
    return math;
}

std::vector<cfloat> lu_table(const StridedMatrix<double>& m) {
    std::vector<cfloat> t(std::size_t{1} << m.order, cfloat(-1.0f, -1.0f));
    EXPECT_TRUE(determinant_table(m, lu_math(LuRounding::openblas_avx512), t.data()));
    return t;
}

TEST(DeterminantTable, TwoByTwoIsZeroThenDThenAThenTheDeterminant) {
    // Rows (a, b) and (c, d): index 1 is the last row alone, index 2 the first.
    const std::vector<double> m{3.0, -1.0, 2.0, 5.0};
    const auto t = lu_table(row_major(m, 2));
    const cfloat want[] = {{0, 0}, {5, 0}, {3, 0}, {17, 0}};
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(bit_equal(t[i], want[i])) << "entry " << i;
}

TEST(DeterminantTable, SubsetBitsFollowTheRowOrder) {
    const std::vector<double> m{2, 0, 0, 0, 3, 0, 0, 0, 5};
    const auto t = lu_table(row_major(m, 3));
    const float want[] = {0, 5, 3, 15, 2, 10, 6, 30};
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(bit_equal(t[i], cfloat(want[i], 0.0f))) << "entry " << i;
}

TEST(DeterminantTable, OneByOneAndEmptyMatrices) {
    const auto one = lu_table(row_major(std::vector<double>{-1.5}, 1));
    EXPECT_TRUE(bit_equal(one[0], cfloat(0, 0)));
    EXPECT_TRUE(bit_equal(one[1], cfloat(-1.5f, 0)));
    cfloat empty[1] = {{7, 7}};
    EXPECT_TRUE(
        determinant_table(StridedMatrix<double>{nullptr, 0, 0, 1}, lu_math(LuRounding::plain), empty));
    EXPECT_TRUE(bit_equal(empty[0], cfloat(0, 0)));
}

TEST(DeterminantTable, ComplexEntriesKeepLapacksRoundingNoise) {
    // numpy: det_minors of a Hermitian matrix; the last entry's imaginary part
    // is rounding noise that survives the conversion to float.
    const std::vector<cdouble> m{{2.0, 0.0}, {0.3, -0.7}, {0.3, 0.7}, {1.5, 0.0}};
    std::vector<cfloat> t(4);
    ASSERT_TRUE(determinant_table(row_major(m, 2), lu_math(LuRounding::openblas_avx512), t.data()));
    const cfloat want[] = {{0, 0}, {1.5f, 0}, {2.0f, 0}, {0x1.35c29p+1f, -0x1.eb851ep-57f}};
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(bit_equal(t[i], want[i])) << "entry " << i;

    const auto h3 = hermitian_matrix(3);
    std::vector<cfloat> t3(8);
    ASSERT_TRUE(determinant_table(row_major(h3, 3), lu_math(LuRounding::openblas_avx512), t3.data()));
    const cfloat want3[] = {{0, 0},
                            {0x1.333334p+0f, 0},
                            {0x1.555556p+0f, 0},
                            {0x1.846022p+0f, 0},
                            {2.0f, 0},
                            {0x1.16c16cp+1f, -0x1.c71c72p-58f},
                            {0x1.30369ep+1f, 0},
                            {0x1.447efep+1f, -0x1.98b1ccp-57f}};
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(bit_equal(t3[i], want3[i])) << "entry " << i;
}

TEST(DeterminantTable, RealInputGivesPositiveZeroImaginaryParts) {
    const auto t = lu_table(row_major(pivoting_matrix(4), 4));
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_TRUE(bit_equal(t[i].imag(), 0.0f)) << i;
}

TEST(DeterminantTable, DeterminantsOutsideTheFloatRange) {
    FpFlagWatch watch;
    const auto big = lu_table(row_major(std::vector<double>{1e20, 0, 0, 1e20}, 2));
    EXPECT_EQ(big[3].real(), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(watch.raised() & kFpOverflow);
    const auto tiny = lu_table(row_major(std::vector<double>{1e-30, 0, 0, 1e-30}, 2));
    EXPECT_TRUE(bit_equal(tiny[3], cfloat(0.0f, 0.0f)));
    EXPECT_TRUE(bit_equal(tiny[1].real(), 1e-30f));
}

// Every entry is the determinant of its own submatrix: the LU's up to the
// largest order it reproduces, numpy's loop's above it (here a stand-in
// that writes each matrix's first entry times its order).
template <typename T>
void expect_every_entry_its_submatrix(const std::vector<T>& m, int n, LuRounding rounding) {
    NumpyMath math = lu_math(rounding);
    const auto stand_in = [](const T* matrices, std::ptrdiff_t count, int order, T* dets) {
        for (std::ptrdiff_t c = 0; c < count; ++c) dets[c] = matrices[c * order * order] * T(order);
        return true;
    };
    if constexpr (std::is_same_v<T, double>) math.det_loop.real = stand_in;
    else math.det_loop.complex = stand_in;
    std::vector<cfloat> t(std::size_t{1} << n, cfloat(-1.0f, -1.0f));
    ASSERT_TRUE(determinant_table(row_major(m, n), math, t.data()));
    for (unsigned subset = 1; subset < (1u << n); ++subset) {
        std::vector<int> items;
        for (int item = 0; item < n; ++item)
            if (subset & (1u << (n - 1 - item))) items.push_back(item);
        const int k = static_cast<int>(items.size());
        std::vector<T> sub(k * k);
        for (int r = 0; r < k; ++r)
            for (int c = 0; c < k; ++c) sub[r * k + c] = m[items[r] * n + items[c]];
        const auto want = lu_reproduces(rounding, k) ? determinant(row_major(sub, k), rounding)
                                                     : std::optional<T>(sub[0] * T(k));
        ASSERT_TRUE(want.has_value()) << "subset " << subset;
        ASSERT_TRUE(bit_equal(t[subset], to_complex64(*want))) << "subset " << subset;
    }
}

class DeterminantTableEntries : public ::testing::TestWithParam<LuRounding> {};

TEST_P(DeterminantTableEntries, EachIsItsSubmatrixsDeterminant) {
    constexpr int n = kLuReproducedOrder + 2;
    expect_every_entry_its_submatrix(lcg_matrix(n, 7), n, GetParam());
    expect_every_entry_its_submatrix(complex_pivoting_matrix(n), n, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Roundings, DeterminantTableEntries,
                         ::testing::Values(LuRounding::plain, LuRounding::openblas_avx2,
                                           LuRounding::openblas_avx512, LuRounding::unknown));

TEST(DeterminantTable, RefusesInputNumpyMustDecide) {
    std::vector<cfloat> t(4);
    EXPECT_FALSE(determinant_table(row_major(std::vector<double>{1, kNan, 0, 1}, 2),
                                   lu_math(LuRounding::openblas_avx512), t.data()));
    const std::vector<double> big((kMaxOrder + 1) * (kMaxOrder + 1), 1.0);
    EXPECT_FALSE(determinant_table(row_major(big, kMaxOrder + 1),
                                   lu_math(LuRounding::openblas_avx512), t.data()));
}

// Elimination shares work between subsets; on positive-definite input every
// entry it does not list as uncertain is the LU table's, and the others lie
// within a float rounding of it.
void expect_agreement(const std::vector<cfloat>& el, const std::vector<cfloat>& lu,
                      const std::vector<unsigned>& uncertain, int n) {
    for (std::size_t i = 0; i < lu.size(); ++i) {
        const bool listed = std::find(uncertain.begin(), uncertain.end(), i) != uncertain.end();
        if (listed) {
            EXPECT_LE(float_ulps(el[i].real(), lu[i].real()), 1) << n << " entry " << i;
        } else {
            EXPECT_TRUE(bit_equal(el[i].real(), lu[i].real())) << n << " entry " << i;
        }
    }
}

TEST(DeterminantTableByElimination, AgreesWithTheLuTableOnPositiveDefiniteInput) {
    const NumpyMath math = lu_math(LuRounding::openblas_avx512);
    std::vector<unsigned> uncertain;
    const auto agree = [&](const std::vector<cfloat>& el, const std::vector<cfloat>& lu, int n) {
        expect_agreement(el, lu, uncertain, n);
    };
    for (int n = 1; n <= 7; ++n) {
        const auto h = hermitian_matrix(n);
        std::vector<double> s(n * n);  // its real part: Hilbert + I
        for (int k = 0; k < n * n; ++k) s[k] = h[k].real();
        std::vector<cfloat> lu(std::size_t{1} << n), el(std::size_t{1} << n);

        ASSERT_TRUE(determinant_table(row_major(s, n), math, lu.data()));
        ASSERT_TRUE(determinant_table_by_elimination(row_major(s, n), math, el.data(), uncertain));
        agree(el, lu, n);
        for (const cfloat& entry : el) EXPECT_TRUE(bit_equal(entry.imag(), 0.0f));

        ASSERT_TRUE(determinant_table(row_major(h, n), math, lu.data()));
        ASSERT_TRUE(determinant_table_by_elimination(row_major(h, n), math, el.data(), uncertain));
        agree(el, lu, n);
    }
}

// The eliminations of a Hermitian matrix read its upper triangle alone. A
// matrix that is Hermitian to rounding only (a @ a^H from a matrix product)
// and one further off (eliminated in full) both get, once the uncertain
// entries are redone, the table of their own determinants; one whose pivots
// have imaginary parts beyond rounding is refused.
TEST(DeterminantTableByElimination, TakesMatricesOffHermitianAsTheyAre) {
    const NumpyMath math = lu_math(LuRounding::openblas_avx512);
    constexpr int n = 6;
    struct Case {
        double lower_scale;  // the lower triangle's entries times this
        double diagonal_imag;
        bool taken;
    };
    for (const Case& c : {Case{1.0 + 0x1p-52, 0.0, true}, Case{1.0, 0x1p-54, true},
                          Case{1.0 + 0x1p-30, 0.0, true}, Case{1.0, 0x1p-30, true},
                          Case{1.0 + 0x1p-8, 0.0, false}}) {
        auto m = hermitian_matrix(n);
        for (int i = 0; i < n; ++i) {
            m[i * n + i] += cdouble{0.0, c.diagonal_imag};
            for (int j = 0; j < i; ++j) m[i * n + j] *= c.lower_scale;
        }
        std::vector<cfloat> lu(std::size_t{1} << n), el(std::size_t{1} << n);
        std::vector<unsigned> uncertain;
        ASSERT_EQ(determinant_table_by_elimination(row_major(m, n), math, el.data(), uncertain),
                  c.taken)
            << c.lower_scale << " " << c.diagonal_imag;
        if (!c.taken) continue;
        ASSERT_TRUE(redo_entries(row_major(m, n), math, uncertain, el.data()));
        ASSERT_TRUE(determinant_table(row_major(m, n), math, lu.data()));
        for (std::size_t i = 0; i < lu.size(); ++i)
            EXPECT_TRUE(bit_equal(el[i].real(), lu[i].real())) << c.lower_scale << " entry " << i;
    }
}

TEST(DeterminantTableByElimination, ListsDeterminantsOnAFloatRoundingBoundary) {
    // 4097^2 = 2^24 + 8193 is odd: halfway between two floats, where any
    // rounding of the double value decides the float.
    std::vector<cfloat> t(4);
    std::vector<unsigned> uncertain;
    ASSERT_TRUE(determinant_table_by_elimination(row_major(std::vector<double>{4097, 0, 0, 4097}, 2),
                                                 lu_math(LuRounding::openblas_avx512), t.data(),
                                                 uncertain));
    EXPECT_EQ(uncertain, std::vector<unsigned>{3});
    ASSERT_TRUE(redo_entries(row_major(std::vector<double>{4097, 0, 0, 4097}, 2),
                             lu_math(LuRounding::openblas_avx512), uncertain, t.data()));
    std::vector<cfloat> lu(4);
    ASSERT_TRUE(determinant_table(row_major(std::vector<double>{4097, 0, 0, 4097}, 2),
                                  lu_math(LuRounding::openblas_avx512), lu.data()));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(bit_equal(t[i], lu[i])) << i;
}

TEST(DeterminantTableByElimination, RefusesMatricesThatAreNotPositiveDefinite) {
    const NumpyMath math = lu_math(LuRounding::openblas_avx512);
    std::vector<cfloat> t(std::size_t{1} << 8);
    std::vector<unsigned> uncertain;
    EXPECT_FALSE(determinant_table_by_elimination(row_major(std::vector<double>{1, 2, 2, 1}, 2),
                                                  math, t.data(), uncertain));
    // Hermitian but indefinite from order 8 on.
    EXPECT_FALSE(determinant_table_by_elimination(row_major(hermitian_matrix(8), 8), math,
                                                  t.data(), uncertain));
    EXPECT_FALSE(determinant_table_by_elimination(
        row_major(std::vector<cdouble>{{1, 1}, {0, 0}, {0, 0}, {1, 0}}, 2), math, t.data(),
        uncertain));
}

// ---------------------------------------------------------------------------
// complex64 scalar arithmetic

TEST(Complex64Scalar, ProductIsRoundedPartByPartNeverFused) {
    const cfloat a{1.0f + 0x1p-12f, 1.0f};
    const cfloat p = complex64_scalar::multiply(a, a);
    // numpy: a * a; a fused real part would keep the 2^-24 term (0x1.0008p-11).
    EXPECT_TRUE(bit_equal(p, cfloat(0x1p-11f, 0x1.001p+1f)));
}

TEST(Complex64Scalar, QuotientFollowsNumpysSmithDivision) {
    struct Case {
        cfloat a, b, want;
        int flags;  // flags numpy warns about
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case& c : {
             Case{{1, 2}, {3, -4}, {-0x1.999998p-3f, 0x1.999998p-2f}, 0},     // |re| >= |im|
             Case{{1, 2}, {-0.5f, 3}, {0x1.306eb6p-1f, -0x1.bacf94p-2f}, 0},  // |re| < |im|
             Case{{2, -1}, {0, 0x1.4484cp-100f}, {-0x1.93e594p+99f, -0x1.93e594p+100f}, 0},
             Case{{1, 1}, {0, 0}, {inf, inf}, FE_DIVBYZERO},
         }) {
        FpFlagWatch watch;
        EXPECT_TRUE(bit_equal(complex64_scalar::divide(c.a, c.b), c.want)) << c.a << " / " << c.b;
        EXPECT_EQ(watch.raised() & kFpTroubleFlags, c.flags) << c.a << " / " << c.b;
    }
    FpFlagWatch watch;
    const cfloat nan = complex64_scalar::divide({0, 0}, {0, 0});
    EXPECT_TRUE(std::isnan(nan.real()) && std::isnan(nan.imag()));
    EXPECT_TRUE(watch.raised() & kFpInvalid);
}

// A divisor's ratio and scale computed once give divide's bits and flags
// for every dividend: ordinary and special dividends by divisors of each
// branch, zero, infinite and NaN.
TEST(Complex64Scalar, FixedDivisorGivesDividesBitsAndFlags) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const cfloat divisors[] = {{3, -4},   {-0.5f, 3}, {0, 0x1.4484cp-100f}, {0x1p-130f, 0},
                               {0, 0},    {inf, 1},   {inf, inf},           {nan, 1},
                               {1, -0.0f}, {0x1p100f, 0x1p100f}};
    const cfloat dividends[] = {{1, 2},    {2, -1},   {0, 0},     {inf, 1},   {nan, 1},
                                {1, nan},  {inf, nan}, {0x1p-140f, 0x1p120f}, {-0.0f, 5}};
    for (const cfloat b : divisors) {
        for (const cfloat a : dividends) {
            int flags_divide, flags_fixed;
            cfloat want, got;
            {
                FpFlagWatch watch;
                want = complex64_scalar::divide(a, b);
                flags_divide = watch.raised() & kFpTroubleFlags;
            }
            {
                FpFlagWatch watch;
                got = complex64_scalar::Divisor(b).divide_into(a);
                flags_fixed = watch.raised() & kFpTroubleFlags;
            }
            EXPECT_TRUE(bit_equal(got, want)) << a << " / " << b;
            // The divisor's own arithmetic may raise what divide would not
            // (its scale for a dividend that takes the special branches),
            // never less.
            EXPECT_EQ(flags_fixed & flags_divide, flags_divide) << a << " / " << b;
        }
    }
}

TEST(Complex64Scalar, RealPartAloneIsTheFullLogarithmsRealPart) {
    // Determinant ratios: near 1 (weakly correlated sets), and spread over
    // many binades, with imaginary parts from rounding noise to order one.
    ASSERT_TRUE(complex64_scalar::log2_real_matches_clogf());
    std::uint32_t state = 12345;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) * 0x1p-24f;
    };
    for (int k = 0; k < 200000; ++k) {
        const float size = k % 2 ? 1.0f + (next() - 0.5f) * 0x1p-6f : std::ldexp(next() + 0.5f, k % 40 - 20);
        const float noise = std::ldexp(next(), -(k % 60));
        const cfloat z{k % 3 ? size : -size, k % 5 ? noise : -noise};
        float real;
        if (complex64_scalar::log2_real_of(z.real(), z.imag(), real)) {
            EXPECT_TRUE(bit_equal(real, complex64_scalar::log2(z).real())) << z;
        }
    }
}

TEST(Complex64Scalar, Log2IsTheCLibrarysClogfScaledByLog2e) {
    struct Case {
        cfloat z, want;
    };
    for (const Case& c : {
             Case{{-8, 0}, {3.0f, 0x1.22123p+2f}},  // negative ratio: imaginary part pi * log2(e)
             Case{{-1, -0.0f}, {0.0f, -0x1.22123p+2f}},
             Case{{0.5f, 0.5f}, {-0.5f, 0x1.22123p+0f}},
             Case{{1, 0x1.a36e2ep-14f}, {0x1.efb4c8p-28f, 0x1.2e8e18p-13f}},  // near |z| = 1
             Case{{3, -4}, {0x1.2934fp+1f, -0x1.567a56p+0f}},
         }) {
        FpFlagWatch watch;
        EXPECT_TRUE(bit_equal(complex64_scalar::log2(c.z), c.want)) << c.z;
        EXPECT_FALSE(watch.trouble()) << c.z;
    }
    FpFlagWatch watch;
    EXPECT_TRUE(bit_equal(complex64_scalar::log2({0, 0}),
                          cfloat(-std::numeric_limits<float>::infinity(), 0.0f)));
    EXPECT_TRUE(watch.raised() & kFpDivideByZero) << "numpy warns: divide by zero in log2";
}

// ---------------------------------------------------------------------------
// Violation amounts

struct Violations {
    ViolationStatus status;
    std::vector<cfloat> amounts;
};

// Both steps, the terms of the table and then the amounts.
ViolationStatus violation_amounts(const cfloat* dets, const StridedVector<double>& ga,
                                  const StridedVector<double>& dc, double d_lambda,
                                  cfloat* amounts) {
    const int n = static_cast<int>(ga.size);
    std::vector<float> terms(n >= 0 && n <= kMaxOrder ? std::size_t{1} << n : 0);
    const ViolationStatus status = subset_terms(dets, n, true, false, terms.data());
    if (status != ViolationStatus::ok) return status;
    return amounts_from_terms(terms.data(), ga, dc, d_lambda, amounts);
}

Violations violations(const std::vector<cfloat>& dets, const std::vector<double>& ga,
                      const std::vector<double>& dc, double d_lambda) {
    Violations v{ViolationStatus::ok, std::vector<cfloat>(dets.size(), cfloat(-9, -9))};
    v.status = violation_amounts(
        dets.data(), {ga.data(), static_cast<std::ptrdiff_t>(ga.size()), 1},
        {dc.data(), static_cast<std::ptrdiff_t>(dc.size()), 1}, d_lambda, v.amounts.data());
    return v;
}

struct WorkedCase {
    const char* name;
    double dc_rate, d_lambda;
    float amount;  // numpy, element 1
};

class ViolationWorkedExample : public ::testing::TestWithParam<WorkedCase> {};

// h = (1, 1), Sigma = 0, pre-compression rate 1: K = [[2, 1], [1, 4]], whose
// table is (0, 4, 2, 7); the helper's amount is 1 - log2(8/7) - dc - lambda.
TEST_P(ViolationWorkedExample, HelperAmount) {
    const WorkedCase& c = GetParam();
    const auto v =
        violations({{0, 0}, {4, 0}, {2, 0}, {7, 0}}, {kInf, 1.0}, {kInf, c.dc_rate}, c.d_lambda);
    ASSERT_EQ(v.status, ViolationStatus::ok);
    const cfloat want[] = {{0, 0}, {c.amount, 0}, {0, 0}, {0, 0}};
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(bit_equal(v.amounts[i], want[i])) << "entry " << i;
}

INSTANTIATE_TEST_SUITE_P(
    HelperOfUnitRate, ViolationWorkedExample,
    ::testing::Values(WorkedCase{"violated_by_0_307355", 0.5, 0.0, 0x1.3abb3cp-2f},
                      WorkedCase{"met_with_rate_1", 1.0, 0.0, -0x1.8a8986p-3f},
                      WorkedCase{"met_with_lambda_0_5", 0.5, 0.5, -0x1.8a8986p-3f}),
    [](const ::testing::TestParamInfo<WorkedCase>& info) { return std::string(info.param.name); });

// Four receivers with negative and complex ratios: numpy's amounts for all 16
// entries, which fixes the order of every sum (these rates round differently
// when summed back to front, or when d_lambda is subtracted on its own), the
// pairing of members in the correlation term and the use of only the
// logarithms' real parts.
class ViolationFourReceivers : public ::testing::Test {
protected:
    const std::vector<cfloat> dets{{0, 0},      {2.5f, 0},      {-1.25f, 0.5f}, {3, 0},
                                   {0.75f, -2}, {-4, 0},        {1.5f, 1.5f},   {6, -1},
                                   {5, 0},      {1.25f, 0.25f}, {-2, 0},        {8, 3},
                                   {0, 0.5f},   {7.5f, 0},      {-3.5f, -0.5f}, {20, 2}};
    const std::vector<double> ga{kInf, 1.11, 2.62, 2.58};
    const std::vector<double> dc{kInf, 0.31, 2.61, 2.07};
    const double d_lambda = 0.82;
    const float want[8] = {0,
                           0x1.c020bap-1f,
                           0x1.773e9p-3f,
                           0x1.a39ba4p+1f,
                           0x1.e8937ap-4f,
                           0x1.66fadep+0f,
                           0x1.38f536p+1f,
                           -0x1.5ac7ecp-2f};

    void expect_numpys(const std::vector<cfloat>& amounts) const {
        for (int i = 0; i < 16; ++i) {
            EXPECT_TRUE(bit_equal(amounts[i], cfloat(i < 8 ? want[i] : 0.0f, 0.0f)))
                << "entry " << i;
        }
    }
};

TEST_F(ViolationFourReceivers, MatchesNumpyBitForBit) {
    const auto v = violations(dets, ga, dc, d_lambda);
    ASSERT_EQ(v.status, ViolationStatus::ok);
    expect_numpys(v.amounts);
}

TEST_F(ViolationFourReceivers, BaseStationRatesAreNeverRead) {
    std::vector<double> ga_nan = ga, dc_nan = dc;
    ga_nan[0] = kNan;
    dc_nan[0] = kNan;
    expect_numpys(violations(dets, ga_nan, dc_nan, d_lambda).amounts);
}

TEST_F(ViolationFourReceivers, RateVectorsAreReadThroughStrides) {
    // ga every third element; dc stored back to front.
    std::vector<double> spread(3 * ga.size(), kNan), reversed(dc.rbegin(), dc.rend());
    for (std::size_t k = 0; k < ga.size(); ++k) spread[3 * k] = ga[k];
    std::vector<cfloat> amounts(16);
    ASSERT_EQ(violation_amounts(dets.data(), {spread.data(), 4, 3}, {reversed.data() + 3, 4, -1},
                                d_lambda, amounts.data()),
              ViolationStatus::ok);
    expect_numpys(amounts);
}

// Every helper set's sums in member order, at orders on both sides of the
// ten receivers whose sums the kernel keeps on the stack: rates whose sums
// round differently in any other order, terms with a different value per set.
class ViolationAmountsByOrder : public ::testing::TestWithParam<int> {};

TEST_P(ViolationAmountsByOrder, SumsEachSetsRatesInMemberOrder) {
    const int n = GetParam();
    const unsigned helper_sets = 1u << (n - 1);
    std::vector<double> ga{kInf}, dc{kInf};
    for (int k = 1; k < n; ++k) {
        ga.push_back(0.1 * k + 1e-3 / k);
        dc.push_back(0.07 * k + 3e-4 * k * k);
    }
    std::vector<float> terms(std::size_t{1} << n);
    for (std::size_t m = 1; m < terms.size(); ++m) terms[m] = 0.01f * static_cast<float>(m % 97);
    const double d_lambda = 0.3;
    std::vector<cfloat> amounts(terms.size(), cfloat(-9, -9));
    ASSERT_EQ(amounts_from_terms(terms.data(), {ga.data(), n, 1}, {dc.data(), n, 1}, d_lambda,
                                 amounts.data()),
              ViolationStatus::ok);
    for (unsigned set = 1; set < helper_sets; ++set) {
        double entropy = 0.0, dc_sum = 0.0;
        for (int item = 1; item < n; ++item) {
            if (set & (1u << (n - 1 - item))) entropy += ga[item], dc_sum += dc[item];
        }
        const double cond = (entropy - static_cast<double>(terms[set])) -
                            static_cast<double>(terms[helper_sets + set]);
        const cfloat want(static_cast<float>(cond - (dc_sum + d_lambda)), 0.0f);
        ASSERT_TRUE(bit_equal(amounts[set], want)) << "set " << set;
    }
    for (std::size_t m = helper_sets; m < amounts.size(); ++m)
        ASSERT_TRUE(bit_equal(amounts[m], cfloat(0, 0))) << "entry " << m;
    EXPECT_TRUE(bit_equal(amounts[0], cfloat(0, 0)));
}

INSTANTIATE_TEST_SUITE_P(StackAndHeapSums, ViolationAmountsByOrder,
                         ::testing::Values(2, 5, 10, 11, kMaxOrder));

// A table of positive reals with imaginary parts +0 (shared eliminations
// make such tables) takes the real parts' arithmetic alone: its terms and
// flags must be those of numpy's complex arithmetic, which the same table
// gets when one entry's imaginary part is -0 (no bit of a real part changes).
TEST(SubsetTerms, RealTablesGiveTheComplexArithmeticsTerms) {
    // The clogf probe runs on its first use and raises flags of its own.
    complex64_scalar::log2_real_matches_clogf();
    for (const int n : {2, 3, 6, 9}) {
        const std::size_t size = std::size_t{1} << n;
        std::vector<cfloat> dets(size);
        std::uint32_t seed = 7u * n;
        for (cfloat& d : dets) {
            seed = 1664525u * seed + 1013904223u;
            // Mantissas across [1, 2), exponents across +-40: products and
            // quotients of every size, some near 1.
            d = {std::ldexp(1.0f + (seed >> 9) * 0x1p-23f, static_cast<int>(seed % 81) - 40), 0.0f};
        }
        dets[3] = dets[size - 1];  // a quotient of exactly 1 for some set
        std::vector<cfloat> signed_zero = dets;
        signed_zero[size - 1] = {dets[size - 1].real(), -0.0f};
        for (const bool numpy_table : {false, true}) {
            for (const bool underflow_ignored : {false, true}) {
                std::vector<float> real_terms(size), complex_terms(size);
                FpFlagWatch real_watch;
                const auto real_status =
                    subset_terms(dets.data(), n, numpy_table, underflow_ignored, real_terms.data());
                const int real_flags = real_watch.raised();
                FpFlagWatch complex_watch;
                const auto complex_status = subset_terms(signed_zero.data(), n, numpy_table,
                                                         underflow_ignored, complex_terms.data());
                EXPECT_EQ(complex_watch.raised(), real_flags) << n;
                ASSERT_EQ(real_status, complex_status) << n;
                for (std::size_t m = 1; m < size; ++m)
                    EXPECT_TRUE(bit_equal(real_terms[m], complex_terms[m])) << n << " term " << m;
            }
        }
    }
}

TEST(ViolationAmounts, BaseStationAloneVisitsNoSubset) {
    const auto v = violations({{0, 0}, {3, 0}}, {kInf}, {kInf}, 0.0);
    ASSERT_EQ(v.status, ViolationStatus::ok);
    EXPECT_TRUE(bit_equal(v.amounts[0], cfloat(0, 0)));
    EXPECT_TRUE(bit_equal(v.amounts[1], cfloat(0, 0)));
}

TEST(ViolationAmounts, ASingularCovarianceRaisesDivideByZero) {
    FpFlagWatch watch;
    const auto v = violations({{0, 0}, {4, 0}, {2, 0}, {0, 0}}, {kInf, 1.0}, {kInf, 0.5}, 0.0);
    ASSERT_EQ(v.status, ViolationStatus::ok);
    EXPECT_TRUE(watch.raised() & kFpDivideByZero);
    EXPECT_TRUE(std::isinf(v.amounts[1].real()));
}

TEST(ViolationAmounts, StatusesForInputTheLoopCannotTake) {
    EXPECT_EQ(violations({{0, 0}, {4, 0}, {2, 0}, {kNan, 0}}, {kInf, 1}, {kInf, 1}, 0).status,
              ViolationStatus::non_finite_determinant);
    EXPECT_EQ(violations({{0, 0}, {4, 0}, {2, 0}, {7, 0}}, {kInf, 1}, {kInf}, 0).status,
              ViolationStatus::shape_mismatch);
    EXPECT_EQ(violations({{0, 0}}, {}, {}, 0).status, ViolationStatus::shape_mismatch);
    const std::vector<double> many(kMaxOrder + 1, 1.0);
    EXPECT_EQ(violation_amounts(nullptr, {many.data(), kMaxOrder + 1, 1},
                                {many.data(), kMaxOrder + 1, 1}, 0.0, nullptr),
              ViolationStatus::too_many_receivers);
}

// ---------------------------------------------------------------------------
// Gaussian-approximation rate

template <typename H, typename S>
RateResult ga(const std::vector<H>& h, const std::vector<S>& sigma, const std::vector<double>& bits,
              double threshold = 0.01, const NumpyMath& math = NumpyMath{}) {
    const auto n = static_cast<std::ptrdiff_t>(h.size());
    return ga_rate(StridedVector<H>{h.data(), n, 1}, StridedMatrix<S>{sigma.data(), n, n, 1},
                   StridedVector<double>{bits.data(), static_cast<std::ptrdiff_t>(bits.size()), 1},
                   threshold, math);
}

// Real h and Sigma, braced lists accepted (a template argument list would not
// fit inside the assertion macros).
RateResult ga_real(const std::vector<double>& h, const std::vector<double>& sigma,
                   const std::vector<double>& bits, double threshold = 0.01,
                   const NumpyMath& math = NumpyMath{}) {
    return ga(h, sigma, bits, threshold, math);
}

struct GaCase {
    const char* name;
    std::vector<double> h, sigma, bits;
    double rate;
};

class GaRateWorkedExample : public ::testing::TestWithParam<GaCase> {};

TEST_P(GaRateWorkedExample, Rate) {
    const GaCase& c = GetParam();
    const RateResult r = ga(c.h, c.sigma, c.bits);
    ASSERT_EQ(r.status, RateStatus::ok);
    EXPECT_NEAR(r.rate, c.rate, 1e-14);
}

INSTANTIATE_TEST_SUITE_P(
    SmallConfigurations, GaRateWorkedExample,
    ::testing::Values(
        GaCase{"one_helper_rate_1", {1, 1}, {0, 0, 0, 0}, {1.0}, std::log2(7.0 / 3.0)},
        GaCase{"rate_at_threshold_leaves_helper_out", {1, 1}, {0, 0, 0, 0}, {0.01}, 1.0},
        GaCase{"zero_rate_leaves_helper_out", {1, 1}, {0, 0, 0, 0}, {0.0}, 1.0},
        GaCase{"negative_rate_leaves_helper_out", {1, 1}, {0, 0, 0, 0}, {-3.0}, 1.0},
        GaCase{"infinite_rate_is_lossless", {1, 1}, {0, 0, 0, 0}, {kInf}, std::log2(3.0)},
        GaCase{"two_helpers",
               {1, 1, 1},
               std::vector<double>(9, 0.0),
               {2.0, 1.0},
               std::log2(44.0 / 15.0)},
        GaCase{"second_helper_below_threshold",
               {1, 1, 1},
               std::vector<double>(9, 0.0),
               {1.0, 0.005},
               std::log2(7.0 / 3.0)},
        GaCase{"base_station_alone", {2}, {0.5}, {}, std::log2(5.5 / 1.5)}),
    [](const ::testing::TestParamInfo<GaCase>& info) { return std::string(info.param.name); });

TEST(GaRate, ANanRateWinsEvenOverMismatchedShapes) {
    EXPECT_EQ(ga_real({1, 1, 1, 1, 1}, std::vector<double>(25, 0.0), {1.0, kNan}).status,
              RateStatus::nan_helper_rate);
}

TEST(GaRate, ShapesThatDoNotFitAreLeftToNumpy) {
    EXPECT_EQ(ga_real({1, 1, 1}, std::vector<double>(9, 0.0), {1.0}).status,
              RateStatus::shape_mismatch);
    const std::vector<double> h{1, 1}, sigma(9, 0.0), bits{1.0};
    EXPECT_EQ(
        ga_rate(StridedVector<double>{h.data(), 2, 1}, StridedMatrix<double>{sigma.data(), 3, 3, 1},
                StridedVector<double>{bits.data(), 1, 1}, 0.01, NumpyMath{})
            .status,
        RateStatus::shape_mismatch);
}

TEST(GaRate, ThresholdIsStrictAndFollowsTheCallersValue) {
    const std::vector<double> h{1, 1}, sigma(4, 0.0);
    EXPECT_NEAR(ga(h, sigma, {1.0}, 1.0).rate, 1.0, 1e-15);  // rate 1 is not above 1
    EXPECT_NEAR(ga(h, sigma, {1.5}, 1.0).rate, ga(h, sigma, {1.5}).rate, 0.0);
    EXPECT_EQ(ga(h, sigma, {1.0}, kInf).status, RateStatus::no_receiver_in_use);
    EXPECT_EQ(ga(h, sigma, {1.0}, kNan).status, RateStatus::no_receiver_in_use);
}

TEST(GaRate, ComplexInputsUseTheRealPartsOfTheDeterminants) {
    const std::vector<cdouble> h{{1, 0.5}, {0.25, -1}, {0, 2}};
    const std::vector<cdouble> sigma{{0.5, 0}, {0.1, 0.2}, {0, 0},    {0.1, -0.2}, {1, 0},
                                     {0, 0.3}, {0, 0},     {0, -0.3}, {0.25, 0}};
    const RateResult r = ga(h, sigma, {1.5, 0.75});
    ASSERT_EQ(r.status, RateStatus::ok);
    EXPECT_NEAR(r.rate, 0x1.54449ff669702p+0, 1e-13 * 0x1.54449ff669702p+0);  // numpy
}

// The same real-valued configuration stored as real or complex arrays, in
// every combination, takes four different code paths to the same rate.
TEST(GaRate, RealAndComplexStorageGiveTheSameRate) {
    const std::vector<double> h{0.8, -1.2, 0.5};
    const std::vector<double> sigma{0.3, 0.1, 0.0, 0.1, 0.6, -0.2, 0.0, -0.2, 0.4};
    const std::vector<cdouble> hc(h.begin(), h.end()), sc(sigma.begin(), sigma.end());
    const std::vector<double> bits{2.0, 0.7};
    const double want = ga(h, sigma, bits).rate;
    EXPECT_NEAR(ga(hc, sigma, bits).rate, want, 1e-15);
    EXPECT_NEAR(ga(h, sc, bits).rate, want, 1e-15);
    EXPECT_NEAR(ga(hc, sc, bits).rate, want, 1e-15);
}

TEST(GaRate, StridedChannelAndTransposedSigmaGiveTheSameBits) {
    const std::vector<cdouble> h{{1, 0.5}, {0.25, -1}, {0, 2}};
    const std::vector<cdouble> sigma{{0.5, 0}, {0.1, 0.2}, {0, 0},    {0.1, -0.2}, {1, 0},
                                     {0, 0.3}, {0, 0},     {0, -0.3}, {0.25, 0}};
    const std::vector<double> bits{1.5, 0.75};
    const double want = ga(h, sigma, bits).rate;
    // h as the first column of a 3 x 2 array, Sigma stored transposed.
    std::vector<cdouble> h_column(6), sigma_t(9);
    for (int i = 0; i < 3; ++i) {
        h_column[2 * i] = h[i];
        for (int j = 0; j < 3; ++j) sigma_t[j * 3 + i] = sigma[i * 3 + j];
    }
    const RateResult r = ga_rate(StridedVector<cdouble>{h_column.data(), 3, 2},
                                 StridedMatrix<cdouble>{sigma_t.data(), 3, 1, 3},
                                 StridedVector<double>{bits.data(), 2, 1}, 0.01, NumpyMath{});
    EXPECT_TRUE(bit_equal(r.rate, want));
}

// The hooks see exactly what the numpy code hands to np.power(2, rates) and
// np.log2, so a caller can route them to numpy's own loops.
struct HookLog {
    static inline std::vector<std::pair<double, double>> powers;
    static inline std::vector<double> logs;
    static void power(double base, const double* exponents, std::ptrdiff_t count, double* out) {
        for (std::ptrdiff_t i = 0; i < count; ++i) {
            powers.emplace_back(base, exponents[i]);
            out[i] = std::pow(base, exponents[i]);
        }
    }
    static void log2(const double* x, std::ptrdiff_t count, double* out) {
        for (std::ptrdiff_t i = 0; i < count; ++i) {
            logs.push_back(x[i]);
            out[i] = -123.0;
        }
    }
};

TEST(GaRate, HooksReceiveTheValuesNumpyWouldBeGiven) {
    HookLog::powers.clear();
    HookLog::logs.clear();
    NumpyMath math;
    math.power = HookLog::power;
    math.log2 = HookLog::log2;
    const RateResult r =
        ga_real({1, 1, 1, 1}, std::vector<double>(16, 0.0), {1.5, 0.005, 0.75}, 0.01, math);
    EXPECT_EQ(r.rate, -123.0);
    const std::vector<std::pair<double, double>> want{{2.0, kInf}, {2.0, 1.5}, {2.0, 0.75}};
    EXPECT_EQ(HookLog::powers, want);
    ASSERT_EQ(HookLog::logs.size(), 1u);
    EXPECT_GT(HookLog::logs[0], 1.0);
}

TEST(GaRate, AnOverflowingPowerIsTrouble) {
    // numpy warns: overflow encountered in power.
    FpFlagWatch watch;
    const RateResult r = ga_real({1, 1}, {0, 0, 0, 0}, {2000.0});
    EXPECT_EQ(r.status, RateStatus::ok);
    EXPECT_TRUE(watch.trouble());
}

TEST(GaRate, CountsOnlyTheReceiversInUseAgainstTheLimit) {
    const int n = kMaxOrder + 1;
    const std::vector<double> h(n, 0.5), sigma(n * n, 0.0);
    std::vector<double> bits(n - 1, 1.0);
    EXPECT_EQ(ga(h, sigma, bits).status, RateStatus::too_many_receivers);
    bits[3] = 0.0;
    // Within the limit; an order above the LU's reproduction goes to numpy's
    // loop, which a test without numpy does not have.
    EXPECT_EQ(ga(h, sigma, bits).status, RateStatus::not_reproduced);
}

TEST(GaRate, InfiniteDistortionIsLeftToNumpy) {
    // With the threshold rebound below 0 a helper of rate 0 is in use and
    // 2^0 - 1 = 0 makes its distortion infinite (numpy: divide by zero).
    FpFlagWatch watch;
    EXPECT_EQ(ga_real({1, 1}, {0, 0, 0, 0}, {0.0}, -1.0).status, RateStatus::not_reproduced);
    EXPECT_TRUE(watch.raised() & kFpDivideByZero);
}

TEST(GaRate, NonFiniteChannelIsLeftToNumpy) {
    EXPECT_EQ(ga_real({1, kInf}, {0, 0, 0, 0}, {1.0}).status, RateStatus::not_reproduced);
    // A helper that is not in use is never read.
    EXPECT_EQ(ga_real({1, kInf}, {0, 0, 0, 0}, {0.0}).status, RateStatus::ok);
}

// ---------------------------------------------------------------------------
// Single-receiver and pooled rates

struct SingleCase {
    const char* name;
    cdouble h, sigma;
    double rate;
};

class SingleReceiverRateExample : public ::testing::TestWithParam<SingleCase> {};

TEST_P(SingleReceiverRateExample, Rate) {
    const SingleCase& c = GetParam();
    EXPECT_NEAR(single_receiver_rate(c.h, c.sigma, ChannelForm::flat, NumpyMath{}), c.rate, 1e-15);
    if (c.h.imag() == 0 && c.sigma.imag() == 0) {
        EXPECT_NEAR(
            single_receiver_rate(c.h.real(), c.sigma.real(), ChannelForm::flat, NumpyMath{}),
            c.rate, 1e-15);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, SingleReceiverRateExample,
    ::testing::Values(
        SingleCase{"unit_gain_no_interference", {1, 0}, {0, 0}, 1.0},
        SingleCase{"unit_interference", {1, 0}, {1, 0}, std::log2(1.5)},
        SingleCase{"helper_behind_interference", {1.5, 0}, {10, 0}, std::log2(13.25 / 11.0)},
        SingleCase{"complex_gain", {0.6, -0.8}, {0, 0}, 1.0},
        SingleCase{"imaginary_interference_is_ignored", {1, 0}, {1, 2}, std::log2(1.5)}),
    [](const ::testing::TestParamInfo<SingleCase>& info) { return std::string(info.param.name); });

TEST(SingleReceiverRate, ZeroGainGivesExactlyZero) {
    EXPECT_TRUE(bit_equal(single_receiver_rate(0.0, 0.7, ChannelForm::flat, NumpyMath{}), 0.0));
}

// |h| ** 2 of a numpy scalar is the C library's pow(x, 2.0); of a one-element
// array (a column channel vector) it is x * x.
TEST(SingleReceiverRate, SquareFollowsTheChannelsForm) {
    const cdouble h{0.076171875, 0.75};
    const double size = magnitude(h, ArrayRounding::fused);
    volatile double two = 2.0;
    if (std::pow(size, two) == size * size)
        GTEST_SKIP() << "this C library's pow squares exactly here";
    // numpy: rate of receiver 0 with v_channel = [h, 1] flat and as a column.
    EXPECT_TRUE(bit_equal(single_receiver_rate(h, 0.0, ChannelForm::flat, NumpyMath{}),
                          0x1.4c646810f91d9p-1));
    EXPECT_TRUE(bit_equal(single_receiver_rate(h, 0.0, ChannelForm::column, NumpyMath{}),
                          0x1.4c646810f91d7p-1));
}

template <typename H, typename S>
RateResult pooled(const std::vector<H>& h, const std::vector<S>& sigma) {
    const auto n = static_cast<std::ptrdiff_t>(h.size());
    return pooled_rate(StridedVector<H>{h.data(), n, 1}, StridedMatrix<S>{sigma.data(), n, n, 1},
                       NumpyMath{});
}

RateResult pooled_real(const std::vector<double>& h, const std::vector<double>& sigma) {
    return pooled(h, sigma);
}

TEST(PooledRate, WorkedExamples) {
    EXPECT_NEAR(pooled_real({1, 1}, {0, 0, 0, 0}).rate, std::log2(3.0), 1e-15);
    EXPECT_NEAR(pooled_real({1, 1}, {1, 0, 0, 0}).rate, std::log2(2.5), 1e-15);
    const std::vector<cdouble> h{{0.6, 0.8}, {0, 1}};
    const std::vector<cdouble> sigma{{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    EXPECT_NEAR(pooled(h, sigma).rate, std::log2(3.0), 1e-15);
    // A single receiver: the pooled rate is its own rate.
    EXPECT_NEAR(pooled_real({2}, {0.5}).rate,
                single_receiver_rate(2.0, 0.5, ChannelForm::flat, NumpyMath{}), 1e-15);
}

TEST(PooledRate, NegativeNoiseDeterminantGivesNanWithTheInvalidFlag) {
    // Re det(Sigma + I) = -1 and Re det(h h^H + Sigma + I) = 3.
    FpFlagWatch watch;
    const RateResult r = pooled_real({2, 0}, {-2, 0, 0, 0});
    EXPECT_EQ(r.status, RateStatus::ok);
    EXPECT_TRUE(std::isnan(r.rate));
    EXPECT_TRUE(watch.raised() & kFpInvalid) << "numpy warns: invalid value encountered in log2";
}

TEST(PooledRate, SigmaMustFitTheChannel) {
    const std::vector<double> h{1, 1}, sigma(9, 0.0);
    EXPECT_EQ(pooled_rate(StridedVector<double>{h.data(), 2, 1},
                          StridedMatrix<double>{sigma.data(), 3, 3, 1}, NumpyMath{})
                  .status,
              RateStatus::shape_mismatch);
}

}  // namespace
}  // namespace velmora::kernels
