// Size limit shared by the kernels. Every kernel works in fixed buffers of
// this order, so nothing is allocated per determinant or per subset; larger
// inputs are refused and the caller keeps the numpy path.
#pragma once

namespace velmora::kernels {

// 16 receivers give a 65536-entry determinant table, far beyond the few
// helpers these formulas are meant for.
inline constexpr int kMaxOrder = 16;

}  // namespace velmora::kernels
